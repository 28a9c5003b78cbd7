// Loads the fuzzer's bytes as binary object streams of a small family of
// reflected classes (ints, texts, vectors, lists, an enumeration, embedded
// and pointed-to objects, chains of nodes): once as a stream that carries its
// own flags word (so compressed bodies, compact counts and enumeration names
// come from the input) and once as a bare body, each in the sized and the
// compact form. A stream that loads is saved and loaded again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.cpp"
#include "Core/Common/Serialization/SerializerBinary.h"

namespace {

void LoadOnce(const std::string& bytes, bool sized, uint32_t flags) {
    SerializerBinary reader(bytes, sized, flags);
    PropertyClass* object = nullptr;
    const bool loaded = reader.Load(&object, 0);
    if (loaded && object != nullptr) {
        SerializerBinary writer(sized, reader.GetFlags());
        if (writer.Save(object, 0)) {
            SerializerBinary again(writer.GetBuffer(), sized, reader.GetFlags());
            PropertyClass* copy = nullptr;
            again.Load(&copy, 0);
            delete copy;
        }
    }
    delete object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every class of the family is known by its hash from the start.
    static const bool known = [] {
        reflecttest::Holder::StaticPropertyList();
        reflecttest::Node::StaticPropertyList();
        reflecttest::Tracked::StaticPropertyList();
        reflecttest::DerivedProbe::StaticPropertyList();
        reflecttest::ProbeWithExtra::StaticPropertyList();
        reflecttest::EmptyProbe::StaticPropertyList();
        return true;
    }();
    (void)known;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const bool sized : {true, false}) {
        LoadOnce(bytes, sized, SerializerBinary::kStoresFlags);
        LoadOnce(bytes, sized, 0);
    }
    return 0;
}
