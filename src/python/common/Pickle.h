#pragma once

#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string_view>

namespace kestrin::vorn::python {

// A read-only stream buffer over memory it neither owns nor copies, so that
// unpickling parses the bytes in place. It seeks within that memory because
// the checked archive readers measure the bytes left before they trust a
// stored count.
class Membuf : public std::streambuf {
 public:
  Membuf(const char* begin, const char* end) {
    char* data = const_cast<char*>(begin);
    setg(data, data, const_cast<char*>(end));
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) {
      return pos_type(off_type(-1));
    }
    char* base = direction == std::ios_base::beg   ? eback()
                 : direction == std::ios_base::cur ? gptr()
                                                   : egptr();
    if (offset < eback() - base || offset > egptr() - base) {
      return pos_type(off_type(-1));
    }
    setg(eback(), base + offset, egptr());
    return pos_type(gptr() - eback());
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

// The pickle pair of a class held by std::shared_ptr: the state is exactly
// the bytes its stream save writes, and unpickling reads them in place with
// its stream load. Classes whose stream members go by other names pass them.
// The save may be a non-const member, for a class whose save resets state of
// its own (such as whether the next save carries optimizer state).
// `__setstate__`'s one argument has no keyword name (pybind11 shows it as
// arg0); a class whose state goes by a name passes it after the pair:
// `.def(getPickleFunction<T>(), pybind11::arg("bytes"))`.
template <class T, auto kSave = &T::saveToStream,
          std::shared_ptr<T> (*kLoad)(std::istream&) = &T::loadFromStream>
auto getPickleFunction() {
  return pybind11::pickle(
      [](T& object) {
        std::stringstream stream;
        (object.*kSave)(stream);
        return pybind11::bytes(stream.str());
      },
      [](const pybind11::bytes& state) {
        auto bytes = static_cast<std::string_view>(state);
        Membuf buffer(bytes.data(), bytes.data() + bytes.size());
        std::istream stream(&buffer);
        return kLoad(stream);
      });
}

}  // namespace kestrin::vorn::python
