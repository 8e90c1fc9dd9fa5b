#pragma once

// cereal input archives for untrusted bytes. They read exactly the layouts of
// cereal's BinaryInputArchive and PortableBinaryInputArchive, but know how
// many bytes the stream still holds and refuse any element count larger than
// that before a container is allocated, so a corrupt or truncated file fails
// with an exception instead of exhausting memory or crashing.

#include <cereal/cereal.hpp>
#include <cereal/details/traits.hpp>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "archive/SharedPointerRecords.h"

namespace cereal {
class BinaryOutputArchive;
class PortableBinaryOutputArchive;
}  // namespace cereal

namespace kestrin::ar {

template <bool kPortable>
class CheckedInputArchive
    : public cereal::InputArchive<CheckedInputArchive<kPortable>, cereal::AllowEmptyClassElision> {
 public:
  explicit CheckedInputArchive(std::istream& stream)
      : cereal::InputArchive<CheckedInputArchive<kPortable>, cereal::AllowEmptyClassElision>(this),
        _stream(stream),
        _bytes_left(bytesUntilEnd(stream)) {
    if constexpr (kPortable) {
      uint8_t stream_little_endian;
      loadBinary<1>(&stream_little_endian, 1);
      _swap_bytes = stream_little_endian == 0;
    }
  }

  uint64_t bytesLeft() const { return _bytes_left; }

  // What finishSharedPointerLoad knows of the shared objects read so far.
  SharedPointerRecords& sharedPointers() { return _shared_pointers; }

  // The type that the polymorphic unique pointer being read asks for, from
  // its load to the load of the stored class it names (UniquePointerLoad.h).
  void requestBase(const std::type_info* base) { _requested_base = base; }
  const std::type_info* takeRequestedBase() { return std::exchange(_requested_base, nullptr); }

  // Throws unless `count` elements of at least `bytes_per_element` bytes each
  // can still be read from the stream. The refusal is worded as the short
  // read that reading those elements would meet.
  void checkCount(uint64_t count, uint64_t bytes_per_element = 1) const {
    if (bytes_per_element != 0 && count > _bytes_left / bytes_per_element) {
      throw cereal::Exception("Failed to read " + bytesText(count, bytes_per_element) +
                              " bytes from input stream! Read " + std::to_string(_bytes_left));
    }
  }

  template <std::streamsize kDataSize>
  void loadBinary(void* const data, std::streamsize size) {
    auto read = _stream.rdbuf()->sgetn(reinterpret_cast<char*>(data), size);
    if (read != size) {
      throw cereal::Exception("Failed to read " + std::to_string(size) +
                              " bytes from input stream! Read " + std::to_string(read));
    }
    _bytes_left -= std::min<uint64_t>(_bytes_left, static_cast<uint64_t>(size));
    if constexpr (kPortable && kDataSize > 1) {
      if (_swap_bytes) {
        auto* bytes = reinterpret_cast<uint8_t*>(data);
        for (std::streamsize i = 0; i < size; i += kDataSize) {
          std::reverse(bytes + i, bytes + i + kDataSize);
        }
      }
    }
  }

 private:
  // count × bytes, which may exceed 64 bits, in decimal.
  static std::string bytesText(uint64_t count, uint64_t bytes) {
    unsigned __int128 product = static_cast<unsigned __int128>(count) * bytes;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(product % 10)));
      product /= 10;
    } while (product != 0);
    return digits;
  }

  static uint64_t bytesUntilEnd(std::istream& stream) {
    auto* buffer = stream.rdbuf();
    auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    if (here == std::streampos(-1) || end == std::streampos(-1)) {
      return std::numeric_limits<uint64_t>::max();
    }
    buffer->pubseekpos(here, std::ios::in);
    return static_cast<uint64_t>(end - here);
  }

  std::istream& _stream;
  uint64_t _bytes_left;
  bool _swap_bytes = false;
  SharedPointerRecords _shared_pointers;
  const std::type_info* _requested_base = nullptr;
};

using CheckedBinaryInputArchive = CheckedInputArchive<false>;
using CheckedPortableBinaryInputArchive = CheckedInputArchive<true>;

template <class T, bool kPortable>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(
    CheckedInputArchive<kPortable>& archive, T& value) {
  archive.template loadBinary<sizeof(T)>(std::addressof(value), sizeof(value));
}

// A bool is one stored byte; any byte but 0 reads as true, so a corrupt byte
// never puts a value other than true or false into a bool object. cereal's
// optional flags and every stored flag read through here.
template <bool kPortable>
void CEREAL_LOAD_FUNCTION_NAME(CheckedInputArchive<kPortable>& archive, bool& value) {
  uint8_t stored;
  archive.template loadBinary<1>(&stored, 1);
  value = stored != 0;
}

template <class T, bool kPortable>
void CEREAL_SERIALIZE_FUNCTION_NAME(CheckedInputArchive<kPortable>& archive,
                                    cereal::NameValuePair<T>& pair) {
  archive(pair.value);
}

template <class T, bool kPortable>
void CEREAL_LOAD_FUNCTION_NAME(CheckedInputArchive<kPortable>& archive, cereal::SizeTag<T>& tag) {
  archive(tag.size);
  archive.checkCount(static_cast<uint64_t>(tag.size));
}

template <class T, bool kPortable>
void CEREAL_LOAD_FUNCTION_NAME(CheckedInputArchive<kPortable>& archive,
                               cereal::BinaryData<T>& data) {
  using Element = std::remove_pointer_t<T>;
  archive.template loadBinary<sizeof(Element)>(data.data, static_cast<std::streamsize>(data.size));
}

// Refuses, on a checked archive, a count already read whose elements, of at
// least `min_element_bytes` each, cannot fit in the bytes left; other
// archives are trusted.
template <class Archive>
void checkCount(const Archive& archive, uint64_t count, uint64_t min_element_bytes) {
  if constexpr (requires { archive.checkCount(count, min_element_bytes); }) {
    archive.checkCount(count, min_element_bytes);
  }
}

// Reads the element count of a hand-written container load and checks it as
// checkCount does, so the caller may size its container to the count before
// reading the elements.
template <class Archive>
uint64_t loadCount(Archive& archive, uint64_t min_element_bytes) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  checkCount(archive, count, min_element_bytes);
  return count;
}

}  // namespace kestrin::ar

CEREAL_REGISTER_ARCHIVE(kestrin::ar::CheckedBinaryInputArchive)
CEREAL_REGISTER_ARCHIVE(kestrin::ar::CheckedPortableBinaryInputArchive)

namespace cereal::traits::detail {
template <>
struct get_output_from_input<kestrin::ar::CheckedBinaryInputArchive> {
  using type = cereal::BinaryOutputArchive;
};
template <>
struct get_output_from_input<kestrin::ar::CheckedPortableBinaryInputArchive> {
  using type = cereal::PortableBinaryOutputArchive;
};
}  // namespace cereal::traits::detail

// Shared and unique pointers of the checked archives load only through the
// checked paths, and their stored class names through the checked lookup.
#include "archive/PolymorphicTypeLookup.h"  // IWYU pragma: export
#include "archive/SharedPointerLoad.h"      // IWYU pragma: export
#include "archive/UniquePointerLoad.h"      // IWYU pragma: export
