#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace kestrin::ar {

// The objects a checked archive has read through shared pointers, by pointer
// id. Bytes are untrusted: a later reference to an object must ask for its
// type or a base of it, or a file could hand one class where another is
// expected, and must not name an object whose body is still being read,
// which would hand out a half-built object or close a cycle.
class SharedPointerRecords {
 public:
  // Registers an object whose body is about to be read.
  template <class T>
  void add(uint32_t id, const std::shared_ptr<T>& object) {
    insert(id, Record{object, typeid(T), &throwAs<T>, /* being_read= */ true});
  }

  // Marks the object's body as read: from now on it may be referred to.
  void finish(uint32_t id);

  // The object an id refers back to, as a T; null for the null id.
  template <class T>
  std::shared_ptr<T> reference(uint32_t id) const {
    const Record* record = find(id, typeid(T));
    if (record == nullptr) {
      return nullptr;
    }
    if (record->type == typeid(T)) {
      return std::static_pointer_cast<T>(record->object);
    }
    // Throwing the stored object's own pointer type lets the language's
    // handler matching decide whether T is a public unambiguous base of it,
    // and adjusts the address when it is.
    try {
      record->throw_as(record->object.get());
    } catch (T* typed) {
      return std::shared_ptr<T>(record->object, typed);
    } catch (...) {
    }
    refuseType(typeid(T), record->type);
  }

 private:
  struct Record {
    std::shared_ptr<void> object;
    std::type_index type;
    void (*throw_as)(void*);
    bool being_read;
  };

  template <class T>
  [[noreturn]] static void throwAs(void* object) {
    throw static_cast<T*>(object);
  }

  void insert(uint32_t id, Record record);

  // Null for the null id; refuses an id never read and an object still
  // being read.
  const Record* find(uint32_t id, const std::type_info& requested) const;

  [[noreturn]] static void refuseType(const std::type_info& requested, std::type_index stored);

  std::unordered_map<uint32_t, Record> _records;
};

// A readable name of a type for messages.
std::string typeName(std::type_index type);

}  // namespace kestrin::ar
