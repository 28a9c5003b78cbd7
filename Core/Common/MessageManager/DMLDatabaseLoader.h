#pragma once
// DMLDatabaseLoader: the resource loader of a DMLDatabase held in one XML
// file (a message module). ResourceManager::RequestAsset<DMLDatabase> asks it
// for an empty database and then hands it the resource's bytes: a FileXML of
// layout 1 reads them from memory (OpenStorage with four empty texts, then
// LoadStorage, also after a failed open) and is gone before Load returns.
//
// Threads: stateless; any thread, the resource loader thread included.
// Failure: Load answers false when either step failed; the tables read
// before a failure stay in the database.

#include <string>

#include "Core/Common/ResourceManagement/ResourceLoaders.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

class DMLDatabaseLoader : public ResourceLoader<DMLDatabase> {
public:
    // A new empty database named "loadDatabase".
    SharedPointer<DMLDatabase> Create() const override;
    bool Load(const std::string& name, DMLDatabase& asset, const ResourceBuffer& bytes, uint32_t count,
              const std::string& world, const std::string& zone) const override;
};
