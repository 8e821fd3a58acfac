// The store's operations, run once on an in-memory store and once on a
// file-backed one: both must behave the same.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry/store.h"
#include "tests/registry/registry_test_support.h"

namespace registry {
namespace {

// Runs one set of tests against two kinds of store, so that a difference between memory and file
// shows up as a failure in one of them. The parameter picks the backend when the fixture is built,
// and the test bodies go through the same Store pointer without knowing which they got. Small
// helpers wrap the read calls, record a failure if the call itself fails, and return the result
// for direct comparison. The tests cover keys, values, name matching and order, refused input and
// transactions.
enum class Backend { Memory, File };

class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    // The state folder is not created here, so with the file backend the first write has to make
    // both folder and file.
    StoreTest()
        : store(GetParam() == Backend::Memory ? std::make_unique<Store>()
                                              : std::make_unique<Store>(scratch.file("state/registry.txt"))) {}

    bool exists(std::string_view key) {
        // If the call fails, the helper records that and still returns; the test goes on with
        // false.
        bool result = false;
        EXPECT_EQ(store->keyExists(key, result), Status::Ok) << key;
        return result;
    }
    std::vector<std::string> subkeys(std::string_view key) {
        std::vector<std::string> names;
        EXPECT_EQ(store->listSubkeys(key, names), Status::Ok) << store->lastError();
        return names;
    }
    std::vector<NamedValue> values(std::string_view key) {
        std::vector<NamedValue> list;
        EXPECT_EQ(store->listValues(key, list), Status::Ok) << store->lastError();
        return list;
    }

    // Must stay declared before store: members are built in this order and the store's initializer
    // asks scratch for a path. Destruction runs in reverse, so the store goes before its folder.
    velmo::testing::ScratchDir scratch{"registry"};
    std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Memory, Backend::File),
                         [](const ::testing::TestParamInfo<Backend>& backend) {
                             // The result becomes the last part of the test name, as in
                             // Backends/StoreTest.ListsAreInNameOrderIgnoringCase/File.
                             return backend.param == Backend::Memory ? "Memory" : "File";
                         });

TEST_P(StoreTest, StartsWithOnlyTheRootKeys) {
    for (const char* root : {"HKLM", "HKCR", "HKCU", "HKEY_LOCAL_MACHINE", "hkey_current_user"}) {
        EXPECT_TRUE(exists(root)) << root;
        EXPECT_TRUE(subkeys(root).empty()) << root;
        EXPECT_TRUE(values(root).empty()) << root;
    }
    EXPECT_FALSE(exists("HKLM\\SOFTWARE"));
}

TEST_P(StoreTest, CreateKeyMakesParentsAndReportsCreatedOrOpened) {
    Disposition disposition{};
    // One call makes three keys, SYSTEM, Class and 0000; the disposition speaks for the last of
    // them.
    ASSERT_EQ(store->createKey("HKLM\\SYSTEM\\Class\\0000", &disposition), Status::Ok) << store->lastError();
    EXPECT_EQ(disposition, Disposition::Created);
    EXPECT_TRUE(exists("HKLM\\SYSTEM"));
    EXPECT_TRUE(exists("HKLM\\SYSTEM\\Class"));

    // Covers the same spelling, another case, and a parent that came into being only as part of a
    // longer path.
    for (const char* again : {"HKLM\\SYSTEM\\Class\\0000", "hklm\\system\\CLASS\\0000", "HKEY_LOCAL_MACHINE\\SYSTEM"}) {
        ASSERT_EQ(store->createKey(again, &disposition), Status::Ok) << again;
        EXPECT_EQ(disposition, Disposition::Opened) << again;
    }
    // Both parents are already there, yet the answer is Created because the final key is new.
    ASSERT_EQ(store->createKey("HKLM\\SYSTEM\\Class\\0001", &disposition), Status::Ok);
    EXPECT_EQ(disposition, Disposition::Created);
    EXPECT_FALSE(exists("HKCU\\SYSTEM"));  // roots are separate trees
}

TEST_P(StoreTest, NamesMatchAnyCaseButKeepTheirFirstCase) {
    ASSERT_EQ(store->createKey("HKCU\\Software\\MixedCase"), Status::Ok);
    // The first two names match existing keys despite their case, so only Child is added and the
    // lists below keep one entry each, spelled as first written.
    ASSERT_EQ(store->createKey("HKCU\\SOFTWARE\\mixedcase\\Child"), Status::Ok);
    EXPECT_EQ(subkeys("hkcu"), std::vector<std::string>{"Software"});
    EXPECT_EQ(subkeys("HKCU\\software"), std::vector<std::string>{"MixedCase"});

    ASSERT_EQ(store->setValue("HKCU\\software\\MIXEDCASE", "SampleRate", Value::dword(44100)), Status::Ok);
    // Finds the value stored one line earlier and replaces its data, while the name keeps the
    // spelling SampleRate.
    ASSERT_EQ(store->setValue("HKCU\\Software\\MixedCase", "SAMPLERATE", Value::dword(48000)), Status::Ok);
    Value value;
    ASSERT_EQ(store->queryValue("hkey_current_user\\software\\mixedcase", "samplerate", value), Status::Ok);
    // An empty optional compares unequal to any number, so this also fails if the value is not a
    // readable dword.
    EXPECT_EQ(value.asDword(), 48000u);
    std::vector<NamedValue> list = values("HKCU\\Software\\MixedCase");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "SampleRate");
}

TEST_P(StoreTest, ListsAreInNameOrderIgnoringCase) {
    for (const char* key : {"HKLM\\S\\b", "HKLM\\S\\A", "HKLM\\S\\C", "HKLM\\S\\a1"})
        ASSERT_EQ(store->createKey(key), Status::Ok);
    // In plain byte order the list would be A, C, a1, b. With case ignored, A comes before a1 as
    // the shorter of two names with the same start, and C moves to the end.
    EXPECT_EQ(subkeys("HKLM\\S"), (std::vector<std::string>{"A", "a1", "b", "C"}));

    for (const char* name : {"zeta", "Alpha", "", "beta"})
        ASSERT_EQ(store->setValue("HKLM\\S", name, Value::dword(1)), Status::Ok);
    std::vector<std::string> names;
    for (const NamedValue& entry : values("HKLM\\S")) names.push_back(entry.name);
    // The empty name, which is the default value, sorts before any other.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Alpha", "beta", "zeta"}));
}

TEST_P(StoreTest, DeleteKeyTakesTheWholeSubtreeAndNothingElse) {
    // B and C form the subtree to be deleted, D is a sibling within A, and AB is a separate key
    // whose name merely begins with the same letter.
    for (const char* key : {"HKLM\\A\\B\\C", "HKLM\\A\\D", "HKLM\\AB"}) ASSERT_EQ(store->createKey(key), Status::Ok);
    ASSERT_EQ(store->setValue("HKLM\\A\\B", "v", Value::dword(1)), Status::Ok);
    ASSERT_EQ(store->setValue("HKLM\\A", "keep", Value::dword(2)), Status::Ok);

    ASSERT_EQ(store->deleteKey("hklm\\a\\b"), Status::Ok) << store->lastError();
    EXPECT_FALSE(exists("HKLM\\A\\B"));
    EXPECT_FALSE(exists("HKLM\\A\\B\\C"));
    EXPECT_TRUE(exists("HKLM\\A\\D"));
    EXPECT_TRUE(exists("HKLM\\AB"));
    // The value keep belongs to the parent and must outlive the child; v goes away together with
    // B.
    EXPECT_EQ(values("HKLM\\A").size(), 1u);

    // Deleting a key that is already gone is reported, not quietly accepted, and a missing parent
    // gives the same status.
    EXPECT_EQ(store->deleteKey("HKLM\\A\\B"), Status::NotFound);
    EXPECT_EQ(store->deleteKey("HKLM\\Missing\\Child"), Status::NotFound);
    // The roots are fixed parts of the tree, so the request is refused by either spelling of a
    // root name.
    EXPECT_EQ(store->deleteKey("HKLM"), Status::NotAllowed);
    EXPECT_EQ(store->deleteKey("HKEY_CURRENT_USER"), Status::NotAllowed);
    EXPECT_TRUE(exists("HKLM\\A"));
}

TEST_P(StoreTest, ValuesNeedTheirKeyAndReportWhatIsMissing) {
    Value value;
    EXPECT_EQ(store->setValue("HKLM\\Missing", "x", Value::dword(1)), Status::NotFound);
    // NotFound alone does not tell a missing key from a missing value, so the message has to name
    // the key.
    EXPECT_NE(store->lastError().find("HKLM\\Missing"), std::string::npos) << store->lastError();
    EXPECT_FALSE(exists("HKLM\\Missing"));  // setting a value never creates its key

    ASSERT_EQ(store->createKey("HKLM\\K"), Status::Ok);
    EXPECT_EQ(store->queryValue("HKLM\\K", "x", value), Status::NotFound);
    EXPECT_EQ(store->deleteValue("HKLM\\K", "x"), Status::NotFound);
    EXPECT_EQ(store->queryValue("HKLM\\Missing", "x", value), Status::NotFound);
    std::vector<NamedValue> list;
    EXPECT_EQ(store->listValues("HKLM\\Missing", list), Status::NotFound);
    std::vector<std::string> names;
    EXPECT_EQ(store->listSubkeys("HKLM\\Missing", names), Status::NotFound);
}

TEST_P(StoreTest, DefaultValueIsSeparateFromNamedOnes) {
    ASSERT_EQ(store->createKey("HKCR\\CLSID\\{x}"), Status::Ok);
    ASSERT_EQ(store->setValue("HKCR\\CLSID\\{x}", "", Value::string("Velmo Control Panel")), Status::Ok);
    ASSERT_EQ(store->setValue("HKCR\\CLSID\\{x}", "ThreadingModel", Value::string("Both")), Status::Ok);
    Value value;
    ASSERT_EQ(store->queryValue("HKCR\\CLSID\\{x}", "", value), Status::Ok);
    EXPECT_EQ(value.asString(), "Velmo Control Panel");

    // The empty name means exactly the default value, not all values of the key, so ThreadingModel
    // must still be found afterwards.
    ASSERT_EQ(store->deleteValue("HKCR\\CLSID\\{x}", ""), Status::Ok);
    EXPECT_EQ(store->queryValue("HKCR\\CLSID\\{x}", "", value), Status::NotFound);
    ASSERT_EQ(store->queryValue("HKCR\\CLSID\\{x}", "threadingmodel", value), Status::Ok);
    EXPECT_EQ(value.asString(), "Both");
}

TEST_P(StoreTest, BadInputIsRefusedWithAReasonAndChangesNothing) {
    ASSERT_EQ(store->createKey("HKLM\\K"), Status::Ok);
    struct Case {
        const char* what;
        // Holding the call as a function delays it until the loop, after the first snapshot has
        // been taken. The lambdas capture by reference, so longName, huge and out must be declared
        // first and outlive the table.
        std::function<Status()> call;
        Status expected;
    };
    const std::string longName(kMaxValueNameBytes + 1, 'n');
    // Zero-filled data one byte over the limit, so that size is the only reason to refuse it.
    const Value huge = Value::binary(std::vector<uint8_t>(kMaxValueDataBytes + 1));
    Value out;
    const Case cases[] = {
        {"unknown root", [&] { return store->createKey("HKU\\K"); }, Status::InvalidName},
        {"empty name", [&] { return store->createKey("HKLM\\K\\\\x"); }, Status::InvalidName},
        {"trailing backslash", [&] { return store->createKey("HKLM\\K\\"); }, Status::InvalidName},
        {"bad path on delete", [&] { return store->deleteKey("HKLM\\\\K"); }, Status::InvalidName},
        {"bad path on query", [&] { return store->queryValue("nope", "x", out); }, Status::InvalidName},
        {"NUL in value name", [&] { return store->setValue("HKLM\\K", std::string("a\0b", 3), Value::dword(1)); },
         Status::InvalidName},
        {"value name too long", [&] { return store->setValue("HKLM\\K", longName, Value::dword(1)); },
         Status::InvalidName},
        {"data too long", [&] { return store->setValue("HKLM\\K", "big", huge); }, Status::TooLarge},
    };
    // Comparing whole trees catches side effects that a check of single keys could miss, such as a
    // parent key created before a bad name was noticed.
    Registry before;
    ASSERT_EQ(store->snapshot(before), Status::Ok);
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_FALSE(store->lastError().empty()) << c.what;
    }
    Registry after;
    ASSERT_EQ(store->snapshot(after), Status::Ok);
    EXPECT_TRUE(after == before);
    EXPECT_TRUE(store->lastError().empty());  // cleared by the successful call
}

TEST_P(StoreTest, TransactionAppliesAllOrNothing) {
    // The callback's status decides whether the change is kept, hence the early return after each
    // failed step. The values go into a key that the same transaction has just made.
    ASSERT_EQ(store->transact([](Registry& r) {
        if (Status s = r.createKey("HKLM\\Dev\\0000"); s != Status::Ok) return s;
        if (Status s = r.setValue("HKLM\\Dev\\0000", "DriverDesc", Value::string("Velmo")); s != Status::Ok) return s;
        return r.setValue("HKLM\\Dev\\0000", "Rate", Value::dword(48000));
    }),
              Status::Ok)
        << store->lastError();
    EXPECT_EQ(values("HKLM\\Dev\\0000").size(), 2u);

    // The first two steps succeed on the tree the callback is given, so there is real work to undo
    // when the last one fails; their results are ignored on purpose.
    EXPECT_EQ(store->transact([](Registry& r) {
        (void)r.deleteKey("HKLM\\Dev");
        (void)r.createKey("HKLM\\Other");
        return r.setValue("HKLM\\Nowhere", "x", Value::dword(1));  // fails: the whole change is dropped
    }),
              Status::NotFound);
    // One check for each direction: the deleted key is back and the created one is gone.
    EXPECT_TRUE(exists("HKLM\\Dev\\0000"));
    EXPECT_FALSE(exists("HKLM\\Other"));

    // An exception does not reach the caller: it turns into IoError, with its text in lastError().
    // The return type is spelled out because a body that only throws would be deduced as void.
    EXPECT_EQ(store->transact([](Registry&) -> Status { throw std::runtime_error("callback bug"); }), Status::IoError);
    EXPECT_NE(store->lastError().find("callback bug"), std::string::npos);
}

}  // namespace
}  // namespace registry
