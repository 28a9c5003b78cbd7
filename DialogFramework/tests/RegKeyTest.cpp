// The registry key holder over the registry's own calls.

#include "DialogFramework/RegKey.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Points the registry at a folder of the test's own for its lifetime.
class RegistryFolder {
public:
    RegistryFolder()
    {
        if (const char* previous = std::getenv("QV_REGISTRY_DIR")) m_previous = previous, m_hadPrevious = true;
        ::setenv("QV_REGISTRY_DIR", m_dir.Path().c_str(), 1);
    }
    ~RegistryFolder()
    {
        if (m_hadPrevious)
            ::setenv("QV_REGISTRY_DIR", m_previous.c_str(), 1);
        else
            ::unsetenv("QV_REGISTRY_DIR");
    }

private:
    qvtest::TempDir m_dir;
    std::string m_previous;
    bool m_hadPrevious = false;
};

constexpr char kKey[] = "Software\\Quorvane\\Tamberlyn";

}  // namespace

// A key left open would be reported as a leak by the sanitizer build, so the
// destructor's close is checked there too.
TEST(RegKeyTest, TheHolderServesItsKeyAndClosesItOnce)
{
    RegistryFolder folder;
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        Casement::CRegKey holder(key);
        EXPECT_EQ(holder.GetKey(), key);
        const char name[] = "player";
        EXPECT_EQ(RegSetValueExA(holder, "UserName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name),
                  ERROR_SUCCESS);
        EXPECT_EQ(holder.Close(), ERROR_SUCCESS);
        EXPECT_EQ(holder.GetKey(), nullptr);
        EXPECT_EQ(holder.Close(), ERROR_SUCCESS);  // nothing held: no second close
    }
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
        Casement::CRegKey holder(key);  // closed by the destructor
        char read[16] = {};
        DWORD type = 0, size = sizeof read;
        EXPECT_EQ(RegQueryValueExA(holder, "UserName", nullptr, &type, reinterpret_cast<BYTE*>(read), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(std::string(read), "player");
    }
    Casement::CRegKey empty;
    EXPECT_EQ(empty.GetKey(), nullptr);
    EXPECT_EQ(empty.Close(), ERROR_SUCCESS);
}
