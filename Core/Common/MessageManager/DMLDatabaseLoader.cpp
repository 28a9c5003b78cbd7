/*
 * Supplies the two steps of loading a database resource: `Create` makes the empty database, then
 * `Load` fills it from the bytes through the shared `LoadDatabaseFromMemory`.
 */
#include "Core/Common/MessageManager/DMLDatabaseLoader.h"

#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

SharedPointer<DMLDatabase> DMLDatabaseLoader::Create() const {
    return SharedPointer<DMLDatabase>(new DMLDatabase("loadDatabase"));
}

bool DMLDatabaseLoader::Load(const std::string& /*name*/, DMLDatabase& asset, const ResourceBuffer& bytes,
                             uint32_t count, const std::string& /*world*/, const std::string& /*zone*/) const {
    return LoadDatabaseFromMemory(asset, bytes.get(), count);
}
