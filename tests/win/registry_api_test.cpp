// The registry calls of user mode over an in-memory store: keys, values and
// what each call says when something is missing or does not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/registry/store.h"
#include "platform/win/registry_store.h"
#include "platform/win/windows.h"

namespace velmo::testing {
namespace {

// Points the registry calls at a fresh store for each test. The constructor's body runs after
// store_ is built and the destructor's body before it is destroyed, so the calls are never left
// with a store that is gone.
class RegistryApi : public ::testing::Test {
protected:
    RegistryApi() { win::useRegistryStore(&store_); }
    ~RegistryApi() override { win::useRegistryStore(nullptr); }

    // Opens the key if it exists and creates it otherwise. The caller closes the result. A failure
    // is recorded without stopping the test, so the caller then goes on with the key it was given.
    HKEY create(HKEY root, const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyA(root, path, &key), ERROR_SUCCESS) << path;
        return key;
    }
    void setText(HKEY key, const char* name, const char* text) {
        // REG_SZ data is counted with its terminator: "Apartment" is 9 characters and is passed as
        // 10 bytes.
        const DWORD bytes = DWORD(std::strlen(text) + 1);
        EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes), ERROR_SUCCESS);
    }

    registry::Store store_;
};

// The disposition speaks of the last key of the path. The same path in lower case must therefore
// report an existing key, not make a second one.
TEST_F(RegistryApi, CreateMakesTheWholePathAndSaysWhetherItWasThere) {
    DWORD disposition = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Driver", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\asio\\driver", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << "names match in any case";
    RegCloseKey(key);
    bool exists = false;
    // Asks the store directly for the middle of the path, which no call created by name.
    ASSERT_EQ(store_.keyExists("HKLM\\SOFTWARE\\ASIO", exists), registry::Status::Ok);
    EXPECT_TRUE(exists);
}

TEST_F(RegistryApi, OpenFindsOnlyWhatExists) {
    RegCloseKey(create(HKEY_CLASSES_ROOT, "CLSID\\{X}"));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{Y}", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // key still held the value of the handle closed above, so null here shows that a failed open
    // clears the result.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, nullptr, &key), ERROR_SUCCESS);
    EXPECT_EQ(key, HKEY_CLASSES_ROOT) << "a root opened without a subkey is the root";
    // Creating a key that is already there opens it and keeps what is below, so {X} can be found
    // relative to it.
    HKEY parent = create(HKEY_CLASSES_ROOT, "CLSID");
    EXPECT_EQ(RegOpenKeyExA(parent, "{X}", 0, KEY_READ, &key), ERROR_SUCCESS) << "relative to an open key";
    RegCloseKey(key);
    RegCloseKey(parent);
    // Closing ends the handle at once: both an open relative to it and a second close are refused,
    // although the key itself still exists in the store.
    EXPECT_EQ(RegOpenKeyExA(parent, "{X}", 0, KEY_READ, &key), ERROR_INVALID_HANDLE) << "a closed key";
    EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryApi, TextValuesComeBackWithTheirTerminator) {
    HKEY key = create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32");
    // A null name means the key's default value.
    setText(key, nullptr, "/opt/velmo/velmoasio.dll");
    setText(key, "ThreadingModel", "Apartment");
    registry::Value stored;
    ASSERT_EQ(store_.queryValue("HKCR\\CLSID\\{X}\\InprocServer32", "", stored), registry::Status::Ok);
    EXPECT_EQ(stored.asString(), "/opt/velmo/velmoasio.dll") << "stored as text, without the zero";

    char text[64];
    // Goes in as the buffer's capacity and comes back as the bytes the value takes: 64 in, 10 out,
    // which is the 9 letters of "Apartment" and the terminator. The terminator is supplied on
    // reading, since the store keeps the text without it.
    DWORD size = sizeof text;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "threadingmodel", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(text, "Apartment");
    RegCloseKey(key);
}

TEST_F(RegistryApi, QueriesSayWhatIsMissingOrTooSmall) {
    HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Driver");
    // The text is 38 characters long, so with its terminator it takes the 39 bytes the cases below
    // expect.
    setText(key, "CLSID", "{837470CC-78F3-4140-9096-0A55F2035116}");
    struct Case {
        const char* what;
        const char* name;
        bool withBuffer;
        DWORD capacity;
        LSTATUS want;
        DWORD wantSize;
    };
    // Without a buffer the call succeeds and just reports the size, even at capacity 0. With a
    // buffer of 38 bytes it fails but still reports 39, so a caller can allocate and ask again. A
    // missing value leaves the size as it was, here 64.
    constexpr Case kCases[] = {
        {"size only", "CLSID", false, 0, ERROR_SUCCESS, 39},
        {"fits", "CLSID", true, 39, ERROR_SUCCESS, 39},
        {"one byte short", "CLSID", true, 38, ERROR_MORE_DATA, 39},
        {"missing value", "Description", true, 64, ERROR_FILE_NOT_FOUND, 64},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        char buffer[64] = {};
        DWORD size = c.capacity;
        BYTE* data = c.withBuffer ? reinterpret_cast<BYTE*>(buffer) : nullptr;
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, nullptr, data, &size), c.want);
        EXPECT_EQ(size, c.wantSize);
    }
    RegCloseKey(key);
}

// Runs from the refusal to the remedy: the parent cannot go while it has a subkey, goes once the
// child has been deleted, and a further delete finds nothing.
TEST_F(RegistryApi, DeleteTakesOnlyKeysWithoutSubkeys) {
    RegCloseKey(create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32"));
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_FILE_NOT_FOUND);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}", &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, EnumerationListsSubkeysInNameOrder) {
    // Created out of order, so the sorted list below cannot come from the order of creation.
    for (const char* name : {"SOFTWARE\\ASIO\\b driver", "SOFTWARE\\ASIO\\A driver", "SOFTWARE\\ASIO\\c"})
        RegCloseKey(create(HKEY_LOCAL_MACHINE, name));
    HKEY asio = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", &asio), ERROR_SUCCESS);
    const char* kWant[] = {"A driver", "b driver", "c"};
    char name[16];
    for (DWORD i = 0; i < 3; ++i) {
        ASSERT_EQ(RegEnumKeyA(asio, i, name, sizeof name), ERROR_SUCCESS);
        EXPECT_STREQ(name, kWant[i]);
    }
    // The three keys have indexes 0 to 2. The first index past them ends the enumeration, which is
    // how a caller learns to stop.
    EXPECT_EQ(RegEnumKeyA(asio, 3, name, sizeof name), ERROR_NO_MORE_ITEMS);
    // A capacity of 8 holds the letters but not the terminator, and that counts as too small.
    EXPECT_EQ(RegEnumKeyA(asio, 0, name, 8), ERROR_MORE_DATA) << "\"A driver\" needs 9 characters";
    RegCloseKey(asio);
}

TEST_F(RegistryApi, ValuesOfOtherTypesKeepTheirBytes) {
    HKEY key = create(HKEY_CURRENT_USER, "Orvane Audio\\Location");
    // Four different bytes, so a swapped, dropped or repeated one would change the number read
    // back.
    const DWORD number = 0x01020304;
    ASSERT_EQ(RegSetValueExA(key, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    DWORD read = 0;
    DWORD size = sizeof read;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "X", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, sizeof number);
    EXPECT_EQ(read, number);
    EXPECT_EQ(RegDeleteValueA(key, "X"), ERROR_SUCCESS);
    // Deleting removed the value and not the key: the handle still works and the answer is that
    // the value is missing.
    EXPECT_EQ(RegQueryValueExA(key, "X", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

}  // namespace
}  // namespace velmo::testing
