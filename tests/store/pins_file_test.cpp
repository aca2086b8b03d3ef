// The peer-pins file: its bytes, loading and saving.
#include "store/pins_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/file.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Both levels are checked: the top value must be an object, and each member's value a string. A
// second value after a complete object also fails the decode, although each half would parse
// alone.
TEST(DecodePins, RejectsWhatIsNotAnObjectOfTexts) {
  EXPECT_TRUE(decodePins("{\"a\":\"b\"}").ok());
  EXPECT_FALSE(decodePins("{\"a\":true}").ok());
  EXPECT_FALSE(decodePins("{\"a\":{}}").ok());
  EXPECT_FALSE(decodePins("{} {}").ok());
  EXPECT_FALSE(decodePins("7").ok());
}

TEST(DecodePins, MessagesNameTheTypes) {
  EXPECT_EQ(decodePins("[]").err.message(), "peer pins: cannot read a JSON array as an object of endpoints");
  EXPECT_EQ(decodePins("true").err.message(), "peer pins: cannot read a JSON boolean as an object of endpoints");
  EXPECT_EQ(decodePins(R"({"a:1":false})").err.message(), "peer pins: pin of \"a:1\" is a JSON boolean, not a string");
  // The JSON escape in the input decodes to a real newline in the key, and the message escapes it
  // again, so the error text stays on one line.
  EXPECT_EQ(decodePins(R"({"a\n":5})").err.message(), "peer pins: pin of \"a\\n\" is a JSON number, not a string");
  // A well-formed value of the wrong type and a text cut short carry the same code, so only the
  // message tells them apart.
  EXPECT_TRUE(decodePins("[]").err.is(ErrorCode::kInvalid));
  EXPECT_TRUE(decodePins("{").err.is(ErrorCode::kInvalid));
  EXPECT_TRUE(decodePins("null").value.empty());
  // A repeated key keeps its last value: b is first 2, then 3, and the table ends with 3.
  EXPECT_EQ(decodePins(R"({"b":"2","a":"1","b":"3"})").value, (PinTable{{"a", "1"}, {"b", "3"}}));
}

TEST(EncodePins, OneObjectInAscendingKeyOrder) {
  EXPECT_EQ(encodePins({}), "{}");
  // The pairs are given in the opposite order. The output follows the bytes of the keys, where '1'
  // (0x31) comes before '[' (0x5b).
  EXPECT_EQ(encodePins({{"[::1]:9", "ef"}, {"127.0.0.1:18444", "ABCD"}}),
            R"({"127.0.0.1:18444":"ABCD","[::1]:9":"ef"})");
  EXPECT_EQ(encodePins({{"a<b", "x"}}), R"({"a\u003cb":"x"})");
}

// Members are initialised in the order they are declared, so tmp must stay before dir, and dir
// before path. The file itself does not exist until a test writes it.
class PinsFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = dir + "/peer-pins.json";
};

TEST_F(PinsFileTest, SaveWritesIndentedPrivateJSONAndLoadReadsItBack) {
  const PinTable pins = {{"127.0.0.1:18444", "F4B1"}, {"[::1]:9", "ef"}};
  // An Error converts to true when something failed, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(savePins(path, pins));
  Result<std::string> bytes = readFile(path);
  ASSERT_FALSE(bytes.err);
  EXPECT_EQ(bytes.value, "{\n  \"127.0.0.1:18444\": \"F4B1\",\n  \"[::1]:9\": \"ef\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode has
  // to be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<PinTable> back = loadPins(path);
  ASSERT_FALSE(back.err) << back.err.message();
  EXPECT_EQ(back.value, pins);
}

TEST_F(PinsFileTest, LoadCases) {
  // Absent: no pins.
  Result<PinTable> none = loadPins(path);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  // Damaged: the decoding error, the file untouched.
  { std::ofstream(path) << R"({"127.0.0.1:1": 5})"; }
  EXPECT_EQ(loadPins(path).err.message(), "peer pins: pin of \"127.0.0.1:1\" is a JSON number, not a string");
  // Unreadable: the read error.
  fs::remove(path);
  // A directory at the path makes the read fail even for root, whom permission bits would not
  // stop. The error must not be notFound, because an absent file loads as an empty table.
  fs::create_directory(path);
  Result<PinTable> unreadable = loadPins(path);
  EXPECT_TRUE(unreadable.err);
  EXPECT_FALSE(unreadable.err.notFound());
}

TEST_F(PinsFileTest, NamedDecodeErrorsNameTheFileAndKeepTheDefinedTexts) {
  struct Case {
    std::string content;
    bool named;  // a file that is not JSON at all is named; the pins' own texts stay as they are
  } cases[] = {
      {R"({"127.0.0.1:1": "F4)", true}, {"", true}, {"not json", true}, {R"({"127.0.0.1:1": 5})", false}, {"[]", false},
  };
  for (const Case& c : cases) {
    { std::ofstream(path, std::ios::trunc) << c.content; }
    // The same file is loaded in both modes, so the plain message serves as the reference for the
    // named one.
    const Error plain = loadPins(path).err;
    const Error named = loadPins(path, DecodeErrors::kNamed).err;
    ASSERT_TRUE(plain) << c.content;
    if (!c.named) {
      EXPECT_EQ(named.message(), plain.message()) << c.content;
      continue;
    }
    EXPECT_EQ(named.message(), path + ": " + plain.message() +
                                   " (the peer pins file is damaged: remove it, and each peer is pinned again "
                                   "when it is next dialled)");
    // The named error wraps the plain one: the original stays reachable through inner(), and the
    // code is unchanged, so callers that branch on the code behave the same in either mode.
    EXPECT_EQ(named.inner().message(), plain.message());
    EXPECT_EQ(named.code(), plain.code());
  }
}

}  // namespace
}  // namespace kestrel
