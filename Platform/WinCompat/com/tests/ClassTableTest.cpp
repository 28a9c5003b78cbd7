// The process's class table and the per-thread OLE count.

#include "Platform/WinCompat/com/Com.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The two ids differ only in their first field, 0x11111111 against 0x11111112, so a lookup that
// skipped this field would serve kClass when kOther is asked for.
constexpr CLSID kClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr CLSID kOther = {0x11111112, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr IID kNoSuchInterface = {0x99999999, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// Release does not delete, because the object lives inside its Factory. Its count starts at 0, so
// 0 after a round of creations means that callers returned what they took.
struct Object : IUnknown {
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        *object = iid == IID_IUnknown ? this : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    ULONG count = 0;
};

// Hands out one object; counts its own references and creations.
struct Factory : IClassFactory {
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        *object = (iid == IID_IUnknown || iid == IID_IClassFactory) ? this : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** result) override
    {
        // Counted before anything can fail, so a creation that ends in E_NOINTERFACE still shows
        // that the call reached the factory.
        ++created;
        if (outer) return CLASS_E_NOAGGREGATION;
        // The query takes the caller's single reference, so count goes from 0 to 1 and one Release
        // balances it.
        return object.QueryInterface(iid, result);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    // Starts at 1 for the test's own reference. Registering raises it to 2 and revoking brings it
    // back to 1.
    ULONG count = 1;
    int created = 0;
    Object object;
};

TEST(ClassTableTest, OnlyRegisteredInProcessClassesAreCreated)
{
    Factory factory;
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              E_INVALIDARG);
    ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    // Also shows that the refused local-server registration took no reference, or the count would
    // be 3.
    EXPECT_EQ(factory.count, 2u);

    struct Row {
        const char* what;
        CLSID clsid;
        DWORD context;
        IID iid;
        HRESULT hr;
    };
    const Row rows[] = {
        {"registered, in-process asked", kClass, CLSCTX_INPROC_SERVER, IID_IUnknown, S_OK},
        {"registered, with the local server too", kClass, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
         S_OK},
        {"registered, only a local server asked", kClass, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"not registered", kOther, CLSCTX_ALL, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"an interface the object lacks", kClass, CLSCTX_ALL, kNoSuchInterface, E_NOINTERFACE},
    };
    for (const Row& row : rows) {
        // Starts as a non-null dummy, so the null expected after a failure must have been written
        // by the call.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(row.clsid, nullptr, row.context, row.iid, &object), row.hr) << row.what;
        EXPECT_EQ(object != nullptr, row.hr == S_OK) << row.what;
        if (object) static_cast<IUnknown*>(object)->Release();
    }
    // Of the five rows, the two that succeed and the one with the unknown interface reach
    // CreateInstance. The other two are turned away earlier.
    EXPECT_EQ(factory.created, 3);
    EXPECT_EQ(factory.object.count, 0u);
    EXPECT_EQ(factory.count, 2u) << "each creation gives its factory reference back";
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.count, 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
}

TEST(ClassTableTest, TheLaterRegistrationServesUntilRevoked)
{
    Factory first, second;
    DWORD one = 0, two = 0;
    ASSERT_EQ(CoRegisterClassObject(kClass, &first, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &one), S_OK);
    ASSERT_EQ(CoRegisterClassObject(kClass, &second, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &two), S_OK);
    EXPECT_NE(one, two);
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
    // Each factory hands out its own member object, so the address tells which registration served
    // the call.
    EXPECT_EQ(object, static_cast<IUnknown*>(&second.object));
    static_cast<IUnknown*>(object)->Release();
    CoRevokeClassObject(two);
    ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<IUnknown*>(&first.object));
    static_cast<IUnknown*>(object)->Release();
    // The table serves the whole process and the factories are locals, so both registrations must
    // end before this scope does.
    CoRevokeClassObject(one);
}

TEST(OleInitializeTest, CountsPerThread)
{
    // The count may already be above 0 on this thread, so the expectations are relative to it.
    // S_OK is due only for a first call.
    const int before = OleInitializeCount();
    EXPECT_EQ(OleInitialize(nullptr), before == 0 ? S_OK : S_FALSE);
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    EXPECT_EQ(OleInitializeCount(), before + 2);
    int other = -1;
    HRESULT otherFirst = E_FAIL;
    // The join finishes the thread before its results are read, and this thread still holds its
    // two counts while the new one expects 0.
    std::thread([&] {
        other = OleInitializeCount();
        otherFirst = OleInitialize(nullptr);
        OleUninitialize();
        OleUninitialize();  // nothing below 0
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(otherFirst, S_OK);
    OleUninitialize();
    OleUninitialize();
    EXPECT_EQ(OleInitializeCount(), before);
}

}  // namespace
