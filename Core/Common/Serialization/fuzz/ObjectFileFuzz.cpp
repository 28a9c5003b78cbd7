// Loads the fuzzer's bytes as an object file ("BINd" and a binary stream, or
// XML text) into the class family of the object model's tests, with the
// file system's flags word and with none, both into a new object and into an
// existing one. What loads is saved in both forms; its XML must be saved and
// load again (a binary save may fail where the flags word asks for an
// enumeration's name and the value has none).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Core/Common/FileLayer/tests/MemoryFile.h"
#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.cpp"
#include "Core/Common/Serialization/SerializerFile.h"
#include "Platform/QVCommon/libLog/Log.h"

using namespace reflecttest;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void SaveAndReload(PropertyClass* object, uint32_t flags) {
    for (bool xml : {false, true}) {
        SharedPointer<MemoryFile> file(new MemoryFile());
        SerializerFile writer(file, xml, flags);
        const bool saved = writer.Save(object, 0);
        if (!xml) continue;
        Check(saved);
        PropertyClass* copy = nullptr;
        SerializerFile reader(file, true, flags);
        Check(reader.Load(&copy, 0));
        delete copy;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        SetLogLevel(LL_None);
        Probe::StaticPropertyList();
        ProbeWithExtra::StaticPropertyList();
        EmptyProbe::StaticPropertyList();
        Inner::StaticPropertyList();
        Holder::StaticPropertyList();
        Tracked::StaticPropertyList();
        DerivedProbe::StaticPropertyList();
        Node::StaticPropertyList();
        return true;
    }();
    (void)ready;

    for (uint32_t flags : {15u, 0u}) {
        SharedPointer<FileAbstract> file(new MemoryFile(data, size));
        SerializerFile serializer(file, false, flags);
        PropertyClass* object = nullptr;
        if (serializer.Load(&object, 0) && object != nullptr) SaveAndReload(object, flags);
        delete object;

        Holder holder;
        PropertyClass* target = &holder;
        SerializerFile into(file, false, flags);
        if (into.Load(&target, 0) && target != nullptr) SaveAndReload(target, flags);
    }
    return 0;
}
