#include "archive/BinaryArchives.h"

template class cereal::OutputArchive<cereal::BinaryOutputArchive, cereal::AllowEmptyClassElision>;
template class cereal::OutputArchive<cereal::PortableBinaryOutputArchive,
                                     cereal::AllowEmptyClassElision>;
template class cereal::InputArchive<kestrin::ar::CheckedBinaryInputArchive,
                                    cereal::AllowEmptyClassElision>;
template class cereal::InputArchive<kestrin::ar::CheckedPortableBinaryInputArchive,
                                    cereal::AllowEmptyClassElision>;
template class kestrin::ar::CheckedInputArchive<false>;
template class kestrin::ar::CheckedInputArchive<true>;

#define KESTRIN_AR_DEFINE_CHECKED_LOAD(portable, size)                              \
  template void kestrin::ar::CheckedInputArchive<portable>::loadBinary<size>(void*, \
                                                                             std::streamsize);
KESTRIN_AR_CHECKED_LOADS(KESTRIN_AR_DEFINE_CHECKED_LOAD)
#undef KESTRIN_AR_DEFINE_CHECKED_LOAD

namespace cereal::polymorphic_detail {
template ::cereal::detail::InputBindingMap<kestrin::ar::CheckedBinaryInputArchive>::Serializers
getInputBinding(kestrin::ar::CheckedBinaryInputArchive&, std::uint32_t);
template ::cereal::detail::InputBindingMap<
    kestrin::ar::CheckedPortableBinaryInputArchive>::Serializers
getInputBinding(kestrin::ar::CheckedPortableBinaryInputArchive&, std::uint32_t);
}  // namespace cereal::polymorphic_detail
