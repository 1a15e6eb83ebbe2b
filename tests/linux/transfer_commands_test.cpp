// The caller's transfers from the menu: the prompt line's keys, the words
// each lrzsz program gets, the checks on the files and on a download's
// name, and the flow from the menu's key to the run, with the overlays and
// the run recorded instead of shown and run.
#include "platform/linux/transfers/transfer_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/transfers/prompt_line.h"
#include "tests/support/scratch_dir.h"

namespace {

using linux_side::Protocol;
using linux_side::TransferRun;
using machine::KeyWord;

// In these pairs the first byte is the character and the second tells keys apart that have none,
// such as the arrow {0, 0x48} sent below.
constexpr KeyWord kEscape{0x1B, 0x01};
constexpr KeyWord kEnter{0x0D, 0x1C};
constexpr KeyWord kTab{0x09, 0x0F};
constexpr KeyWord kBackspace{0x08, 0x0E};
constexpr KeyWord kCtrlU{0x15, 0x16};

// The cast keeps a char with its high bit set from arriving as a negative number. The second byte
// stays 0, so typed text must be recognised by its character alone.
KeyWord Key(char c) { return {static_cast<std::uint8_t>(c), 0}; }

// Keys into overlay until it closes; whether it is still open.
bool Type(linux_side::Overlay& overlay, const std::string& text) {
  // A false from TakeKey means the overlay has closed, so the rest of text is dropped instead of
  // being fed to it.
  for (const char c : text) {
    if (!overlay.TakeKey(Key(c))) return false;
  }
  return true;
}

TEST(PromptLine, EditsTheLineAndHandsItOverOnEnter) {
  std::vector<std::string> accepted;
  // The callback's result decides what Enter does: true closes the prompt, false keeps it open
  // with whatever was put into the second argument.
  linux_side::PromptLine prompt(" > ", [&](const std::string& text, std::string&) {
    accepted.push_back(text);
    return true;
  });
  EXPECT_TRUE(Type(prompt, "abcd"));
  EXPECT_TRUE(prompt.TakeKey(kBackspace));
  EXPECT_EQ(prompt.text(), "abc");
  EXPECT_TRUE(prompt.TakeKey(kCtrlU));
  EXPECT_EQ(prompt.text(), "");
  EXPECT_TRUE(Type(prompt, "x y"));
  EXPECT_TRUE(prompt.TakeKey({0, 0x48}));  // an arrow types nothing
  EXPECT_FALSE(prompt.TakeKey(kEnter));
  EXPECT_EQ(accepted, std::vector<std::string>{"x y"});

  // This prompt adds to the same vector, so a size still at 1 after Escape shows that cancelling
  // did not call the callback.
  linux_side::PromptLine cancelled(" > ", [&](const std::string& text, std::string&) {
    accepted.push_back(text);
    return true;
  });
  EXPECT_TRUE(Type(cancelled, "z"));
  EXPECT_FALSE(cancelled.TakeKey(kEscape));
  EXPECT_EQ(accepted.size(), 1u);
}

TEST(PromptLine, RefusedTextStaysWithTheReasonAboveIt) {
  linux_side::PromptLine prompt(" > ", [](const std::string&, std::string& message) {
    message = "no such file";
    return false;
  });
  Type(prompt, "nope");
  EXPECT_TRUE(prompt.TakeKey(kEnter));
  EXPECT_EQ(prompt.message(), "no such file");
  // 20 columns by 3 rows need the 60 cells given here. At takes the row first, and row 2 is the
  // bottom one.
  linux_side::ScreenSnapshot screen{20, 3, std::vector<linux_side::Cell>(60), {}};
  prompt.Paint(screen);
  // The label " > " fills columns 0 to 2, so the text starts at 3 and its four letters leave the
  // cursor at 3 + 4 = 7.
  EXPECT_EQ(screen.At(2, 3).character, 'n');  // " > nope" on the bottom row
  EXPECT_EQ(screen.At(1, 1).character, 'n');  // " no such file" above it
  EXPECT_EQ(screen.cursor.row, 2);
  EXPECT_EQ(screen.cursor.column, 7);
  // The next key typed clears the reason, so a stale refusal does not hang over text that has
  // since changed.
  prompt.TakeKey(Key('!'));
  EXPECT_EQ(prompt.message(), "");
}

TEST(PromptLine, TabCompletesAndASecondTabListsTheNames) {
  // The argument is ignored and "beta" comes back too, so the prompt itself has to narrow the
  // names to those starting with the typed word.
  auto names = [](const std::string&) {
    return std::vector<linux_side::DirectoryEntry>{{"alpha.zip"}, {"alpine.txt"}, {"beta", true}};
  };
  linux_side::PromptLine prompt(
      " > ", [](const std::string&, std::string&) { return true; }, names);
  Type(prompt, "a");
  // "a" fits alpha.zip and alpine.txt, whose longest common start is "alp". The word grows to that
  // and nothing is listed yet.
  prompt.TakeKey(kTab);
  EXPECT_EQ(prompt.text(), "alp");
  EXPECT_EQ(prompt.message(), "");
  // A Tab that lengthened the word does not count towards the listing. The first Tab without
  // progress stays silent, and the one after it shows the names.
  prompt.TakeKey(kTab);
  EXPECT_EQ(prompt.message(), "");
  prompt.TakeKey(kTab);
  EXPECT_EQ(prompt.message(), "alpha.zip  alpine.txt");
  // "alph" leaves a single match, which is completed with a space after it so that another name
  // can follow. The "q" then begins a second word, and that one matches nothing.
  Type(prompt, "h");
  prompt.TakeKey(kTab);
  EXPECT_EQ(prompt.text(), "alpha.zip ");
  Type(prompt, "q");
  prompt.TakeKey(kTab);
  EXPECT_EQ(prompt.message(), "no match");
}

// The "--" ends the options, so a file name that starts with a dash cannot be read as one. YMODEM
// and XMODEM-1k both need -k for 1024-byte blocks; plain XMODEM goes without it.
TEST(TransferWords, EachProtocolItsProgramWithTheFilesAfterTheOptions) {
  const std::vector<std::string> files = {"/d/a.zip", "/d/-rf"};
  EXPECT_EQ(UploadArgv(Protocol::kZmodem, files),
            (std::vector<std::string>{"sz", "--", "/d/a.zip", "/d/-rf"}));
  EXPECT_EQ(UploadArgv(Protocol::kYmodem, files),
            (std::vector<std::string>{"sb", "-k", "--", "/d/a.zip", "/d/-rf"}));
  EXPECT_EQ(UploadArgv(Protocol::kXmodem1k, {"/a"}),
            (std::vector<std::string>{"sx", "-k", "--", "/a"}));
  EXPECT_EQ(UploadArgv(Protocol::kXmodem, {"/a"}), (std::vector<std::string>{"sx", "--", "/a"}));
}

class TransferFiles : public testing::Test {
 protected:
  // The members are built before this body runs, so the directory is there to be filled. Each
  // stream is a temporary that closes at the end of its statement, which means "locked" is written
  // before chmod takes its permissions away.
  TransferFiles() {
    std::ofstream(dir_.Path("a.zip")) << "a";
    std::ofstream(dir_.Path("my file.txt")) << "b";
    std::filesystem::create_directory(dir_.path() / "sub");
    std::ofstream(dir_.Path("locked")) << "c";
    ::chmod(dir_.Path("locked").c_str(), 0);
  }
  // dir_ must stay declared before in_, which takes its path. Destruction runs in reverse, so in_
  // is undone while the directory's object still exists.
  zq5_test::ScratchDir dir_{"zq5-transfer"};
  zq5_test::InDirectory in_{dir_.path()};
};

TEST_F(TransferFiles, UploadsAreRegularReadableFiles) {
  // An empty string means the file will do; otherwise the result is the reason to show. The bare
  // names resolve because the fixture works inside the scratch directory.
  EXPECT_EQ(linux_side::CheckUploadFile("a.zip"), "");
  EXPECT_EQ(linux_side::CheckUploadFile("my file.txt"), "");
  EXPECT_EQ(linux_side::CheckUploadFile("missing"), "No such file or directory");
  EXPECT_EQ(linux_side::CheckUploadFile("sub"), "not a regular file");
  EXPECT_EQ(linux_side::CheckUploadFile("/dev/null"), "not a regular file");
  // Root reads files whatever their mode, so the refusal can be expected only from an ordinary
  // user.
  if (::geteuid() != 0) {
    EXPECT_EQ(linux_side::CheckUploadFile("locked"), "Permission denied");
  }
}

TEST_F(TransferFiles, DownloadNamesArePlainNewNames) {
  struct Row {
    const char* name;
    // True where the name is accepted, not where it is already in use: "a.zip" and "sub" exist,
    // and so they are refused.
    bool taken;
  };
  const Row rows[] = {
      {"new.zip", true}, {"with space.txt", true}, {"", false},      {".", false},
      {"..", false},     {"../up", false},         {"sub/x", false}, {"/etc/x", false},
      {"bell\a", false}, {"del\x7f", false},       {"a.zip", false}, {"sub", false}};
  const std::string here = dir_.path().string();
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::CheckSaveName(row.name, here).empty(), row.taken) << row.name;
  }
}

// The menu's commands as the caller goes through them, with what they
// open and what they run recorded.
class TransferFlow : public TransferFiles {
 protected:
  // The two lambdas only record, so no program starts. commands_ gets the path of "downloads"
  // without the fixture making that directory.
  TransferFlow()
      : commands_(
            [this](std::shared_ptr<linux_side::Overlay> overlay) { shown_.push_back(overlay); },
            [this](const TransferRun& run) { runs_.push_back(run); }, dir_.Path("downloads")) {}

  // Keys to the overlay on top, which closes as the session closes it.
  void Keys(const std::string& text) {
    for (const char c : text) Press(Key(c));
  }
  void Press(KeyWord key) {
    ASSERT_FALSE(shown_.empty());
    // The copy keeps the overlay alive while it handles the key, since its callback may push
    // another one and move the vector's storage. For the same reason it is erased by value: after
    // Enter on the file prompt, the last element is the protocol's box, not the prompt.
    const auto top = shown_.back();
    if (!top->TakeKey(key)) std::erase(shown_, top);
  }

  std::vector<std::shared_ptr<linux_side::Overlay>> shown_;
  std::vector<TransferRun> runs_;
  linux_side::TransferCommands commands_;
};

TEST_F(TransferFlow, UploadAsksForTheFilesThenTheProtocol) {
  struct Row {
    const char* name;
    const char* typed;  // then Enter
    const char* protocol_key;
    std::vector<std::string> argv;  // empty: nothing runs
  };
  const std::string a = (dir_.path() / "a.zip").string();
  const std::string b = (dir_.path() / "my file.txt").string();
  // A backslash or quotes keep a space inside one name, and typed names become full paths. In "xz"
  // the x is refused because XMODEM carries one file, so the box must stay open for z; had it
  // closed, Press would fail on an empty shown_. The file named twice is sent twice.
  const Row rows[] = {
      {"Zmodem", "a.zip", "z", {"sz", "--", a}},
      {"YmodemBatch", "a.zip my\\ file.txt", "y", {"sb", "-k", "--", a, b}},
      {"Xmodem1k", "\"my file.txt\"", "k", {"sx", "-k", "--", b}},
      {"Xmodem", "a.zip", "X", {"sx", "--", a}},
      {"XmodemRefusesSeveralThenZmodem", "a.zip a.zip", "xz", {"sz", "--", a, a}},
      {"ProtocolCancelled", "a.zip", "\x1b", {}},
  };
  for (const Row& row : rows) {
    runs_.clear();
    commands_.OfferUpload();
    Keys(row.typed);
    Press(kEnter);
    ASSERT_EQ(shown_.size(), 1u) << row.name;  // the protocol's box
    Keys(row.protocol_key);
    EXPECT_TRUE(shown_.empty()) << row.name;
    EXPECT_TRUE(runs_.empty()) << row.name << ": not inside the key's overlay";
    // Choosing the protocol only stores the run. RunPending starts it once the overlays are gone
    // and reports whether there was one, so the second call returns false.
    EXPECT_EQ(commands_.RunPending(), !row.argv.empty()) << row.name;
    EXPECT_FALSE(commands_.RunPending()) << row.name << ": once";
    if (row.argv.empty()) {
      EXPECT_TRUE(runs_.empty()) << row.name;
    } else {
      EXPECT_EQ(runs_, (std::vector<TransferRun>{{row.argv, "", ""}})) << row.name;
    }
  }
}

TEST_F(TransferFlow, AFileThatWillNotDoKeepsThePromptOpen) {
  commands_.OfferUpload();
  // One bad name holds back the whole line, even though a.zip is fine, and the message says which
  // name it was.
  Keys("a.zip sub");
  Press(kEnter);
  ASSERT_EQ(shown_.size(), 1u);
  const auto* prompt = dynamic_cast<linux_side::PromptLine*>(shown_.back().get());
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->message(), "sub: not a regular file");
  Press(kEscape);
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(runs_.empty());
}

TEST_F(TransferFlow, AnUploadTheBoardAskedForTellsItWhenDeclined) {
  struct Row {
    const char* name;
    std::string keys;  // \r is Enter, \x1b Escape
    int declined;
    bool runs;
  };
  // Enter on an empty line counts as declining, just as Escape does halfway through a name. A sent
  // file must not report a decline.
  const Row rows[] = {
      {"EscapeAtThePrompt", "a.z\x1b", 1, false},
      {"NothingTyped", "\r", 1, false},
      // The board's rz asked: ZMODEM, without a protocol to choose.
      {"SentByZmodemAtOnce", "a.zip\r", 0, true},
  };
  for (const Row& row : rows) {
    int declined = 0;
    commands_.OfferRequestedUpload([&declined] { ++declined; });
    ASSERT_EQ(shown_.size(), 1u);
    // The reference cast throws if the overlay on top is not a prompt. The message is expected
    // before the first key.
    EXPECT_EQ(dynamic_cast<linux_side::PromptLine&>(*shown_.back()).message(),
              "The board is ready to receive files by ZMODEM");
    for (const char c : row.keys) Press(c == '\r' ? kEnter : c == '\x1b' ? kEscape : Key(c));
    EXPECT_TRUE(shown_.empty()) << row.name;
    EXPECT_EQ(declined, row.declined) << row.name;
    EXPECT_EQ(commands_.RunPending(), row.runs) << row.name;
    if (row.runs) {
      EXPECT_EQ(runs_.back().argv.front(), "sz") << row.name;
    }
  }
}

TEST_F(TransferFlow, YmodemDownloadRunsRbInTheDownloadDirectory) {
  commands_.DownloadYmodem();
  // The runner only records, so the directory checked next was made by the commands themselves.
  // The run's last field stays empty because YMODEM sends the file names along with the data.
  commands_.RunPending();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "downloads"));
  EXPECT_EQ(runs_,
            (std::vector<TransferRun>{{{"rb", "-b", "-E", "-R"}, dir_.Path("downloads"), ""}}));
}

TEST_F(TransferFlow, XmodemDownloadReservesANewNameAndRunsRx) {
  std::filesystem::create_directory(dir_.path() / "downloads");
  std::ofstream(dir_.Path("downloads/old.bin")) << "keep";
  commands_.AskXmodemName();
  Keys("old.bin");
  Press(kEnter);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(dynamic_cast<linux_side::PromptLine&>(*shown_.back()).message(),
            "old.bin: already there; never written over");
  // Refused text stays in the line, so it has to be cleared before another name is typed.
  Press(kCtrlU);
  Keys("../x");
  Press(kEnter);
  ASSERT_EQ(shown_.size(), 1u);
  Press(kCtrlU);
  Keys("new file.bin");
  Press(kEnter);
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(commands_.RunPending());
  // The name holds a space without quotes: here the whole line is one name, unlike the upload
  // prompt. The program gets it relative to the download directory, while the last field holds the
  // full path.
  EXPECT_EQ(runs_, (std::vector<TransferRun>{{{"rx", "-b", "-c", "--", "new file.bin"},
                                              dir_.Path("downloads"),
                                              dir_.Path("downloads/new file.bin")}}));
  // No rx ran, so this file exists because the command created it to reserve the name. "../x"
  // would have landed beside the downloads directory, hence the second check.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "downloads" / "new file.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

}  // namespace
