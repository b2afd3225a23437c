// The dialogs' arguments as the dialogs they ask for, their answers, and the commands through
// the bridge with dialogs that the test answers as a user would.
#include "extensions/dialog/dialog.h"

#include <gtest/gtest.h>

#include "extension_testing.h"
#include "platform/mock/fake_desktop.h"
#include "test_support.h"

namespace tessaline::extensions {
namespace {

using platform::MessageKind;
using platform::mock::FakeDialogs;
using testing::answer_text;

// Builds a call from the "main" window, with the arguments parsed from JSON text.
bridge::Invocation invocation(const char* command, const char* args) {
  return bridge::Invocation{command, Json::parse(args), "main"};
}

// Each describe overload turns a parse result into one comparable line, or the error text if
// parsing failed. The kind's integer value indexes kinds, in the order info, warning, error.
std::string describe(const Result<platform::MessageDialog>& d) {
  if (!d) return "error " + d.error();
  const char* kinds[] = {"info", "warning", "error"};
  return std::string(kinds[static_cast<int>(d->kind)]) + " [" + d->title + "] " + d->message;
}

// Each filter adds " name: ext ext", so an empty list adds nothing.
std::string describe(const std::vector<platform::FileFilter>& filters) {
  std::string out;
  for (const auto& f : filters) {
    out += " " + f.name + ":";
    for (const auto& e : f.extensions) out += " " + e;
  }
  return out;
}

std::string describe(const Result<platform::OpenDialog>& d) {
  if (!d) return "error " + d.error();
  return std::string(d->multiple ? "multiple" : "single") + (d->directory ? " folders" : " files") +
         describe(d->filters);
}

std::string describe(const Result<platform::SaveDialog>& d) {
  if (!d) return "error " + d.error();
  return "folder " + (d->folder ? d->folder->string() : std::string("-")) + " name " + d->name.value_or("-") +
         describe(d->filters);
}

// Only message is required. A missing or null title gives an empty title, and a missing or null
// kind gives info. Unknown keys are ignored, and kind must match in lower case exactly. Each error
// names the argument and the command.
TEST(MessageDialog, ArgumentsAsTheDialog) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"message":"Saved."})", "info [] Saved."},
      {R"({"title":"Export","message":"Saved.","kind":"info"})", "info [Export] Saved."},
      {R"({"title":null,"message":"Low disk","kind":"warning"})", "warning [] Low disk"},
      {R"({"message":"Failed","kind":"error","extra":1})", "error [] Failed"},
      {R"({"message":"x","kind":null})", "info [] x"},
      {R"({"title":"Export"})", "error invalid args `message` for command `dialog:message`: missing required key"},
      {R"({"message":3})", "error invalid args `message` for command `dialog:message`: expected a string, got number"},
      {R"({"message":"x","kind":"fatal"})",
       "error invalid args `kind` for command `dialog:message`: expected \"info\", \"warning\" or \"error\", got "
       "\"fatal\""},
      {R"({"message":"x","kind":"Error"})",
       "error invalid args `kind` for command `dialog:message`: expected \"info\", \"warning\" or \"error\", got "
       "\"Error\""},
      {R"({"message":"x","title":false})",
       "error invalid args `title` for command `dialog:message`: expected a string or null, got boolean"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(describe(message_dialog(invocation("dialog:message", args))), expected) << args;
  }
}

// multiple and directory are false when missing or null, and filters may be null or empty. Each
// filter needs a string name and a non-empty list of strings. An extension with a leading dot,
// empty text, a wildcard, a bracket or a slash is refused, and the error gives the filter's index
// from 0.
TEST(OpenDialog, ArgumentsAsTheDialog) {
  const std::string bad = "error invalid args `filters` for command `dialog:open`: ";
  const std::pair<const char*, std::string> cases[] = {
      {R"({})", "single files"},
      {R"({"multiple":true,"directory":true,"filters":null})", "multiple folders"},
      {R"({"multiple":null,"directory":false})", "single files"},
      {R"({"filters":[{"name":"Images","extensions":["png","JPG","tar.gz"]},{"name":"All","extensions":["*"]}]})",
       "single files Images: png JPG tar.gz All: *"},
      {R"({"filters":[]})", "single files"},
      {R"({"multiple":"yes"})",
       "error invalid args `multiple` for command `dialog:open`: expected a boolean or null, got string"},
      {R"({"directory":1})",
       "error invalid args `directory` for command `dialog:open`: expected a boolean or null, got number"},
      {R"({"filters":{"name":"Images"}})", bad + "expected a list, got object"},
      {R"({"filters":["png"]})", bad + "filter 0: expected an object with \"name\" and \"extensions\""},
      {R"({"filters":[{"extensions":["png"]}]})", bad + "filter 0: \"name\" must be a string"},
      {R"({"filters":[{"name":"A","extensions":["a"]},{"name":"B"}]})",
       bad + "filter 1: \"extensions\" must be a list of one or more strings"},
      {R"({"filters":[{"name":"A","extensions":[]}]})",
       bad + "filter 0: \"extensions\" must be a list of one or more strings"},
      {R"({"filters":[{"name":"A","extensions":["png",1]}]})",
       bad + "filter 0: \"extensions\" must be a list of one or more strings"},
      {R"({"filters":[{"name":"A","extensions":[".png"]}]})",
       bad + "filter 0: \".png\": give extensions without the dot, as \"png\""},
      {R"({"filters":[{"name":"A","extensions":[""]}]})", bad + "filter 0: an extension is empty"},
      {R"({"filters":[{"name":"A","extensions":["p*g"]}]})", bad + "filter 0: \"p*g\" is not an extension"},
      {R"({"filters":[{"name":"A","extensions":["[a-z]"]}]})", bad + "filter 0: \"[a-z]\" is not an extension"},
      {R"({"filters":[{"name":"A","extensions":["x/y"]}]})", bad + "filter 0: \"x/y\" is not an extension"},
      {R"({"filters":[{"name":"A","extensions":["a?"]}]})", bad + "filter 0: \"a?\" is not an extension"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(describe(open_dialog(invocation("dialog:open", args))), expected) << args;
  }
}

// An absolute path that ends in a slash, or names an existing folder, becomes the folder with no
// name, keeping the slash as given. Any other absolute path gives its parent as folder and its
// last part as name, whether or not the parent exists. A relative path gives only a file name, and
// "exports/" and ".." give neither.
TEST(SaveDialog, TheDefaultPathGivesTheFolderAndTheName) {
  const testing::TempDir dir;
  // A real file, so its full path shows that an existing file splits into folder and name like a
  // new one.
  const auto existing = dir.write("reports/q3.csv", "1");
  const std::string reports = (dir.path() / "reports").string();
  struct Case {
    std::string default_path;
    std::string expected;
  };
  const Case cases[] = {
      {"", "folder - name -"},
      {"q3.csv", "folder - name q3.csv"},
      {"exports/q3.csv", "folder - name q3.csv"},
      {"exports/", "folder - name -"},
      {"..", "folder - name -"},
      {reports, "folder " + reports + " name -"},
      {reports + "/", "folder " + reports + "/ name -"},
      {existing.string(), "folder " + reports + " name q3.csv"},
      {reports + "/new.csv", "folder " + reports + " name new.csv"},
      {"/no/such/folder/out.txt", "folder /no/such/folder name out.txt"},
      {"/no/such/folder/", "folder /no/such/folder/ name -"},
  };
  for (const auto& c : cases) {
    // One CSV filter goes with every case to show filters are read beside defaultPath, so each
    // expected line ends in " CSV: csv".
    const Json args{{"defaultPath", c.default_path}, {"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}}}};
    EXPECT_EQ(describe(save_dialog({"dialog:save", args, "main"})), c.expected + " CSV: csv") << c.default_path;
  }
  EXPECT_EQ(describe(save_dialog(invocation("dialog:save", R"({})"))), "folder - name -");
  EXPECT_EQ(describe(save_dialog(invocation("dialog:save", R"({"defaultPath":null})"))), "folder - name -");
  EXPECT_EQ(describe(save_dialog(invocation("dialog:save", R"({"defaultPath":["a"]})"))),
            "error invalid args `defaultPath` for command `dialog:save`: expected a string or null, got array");
  // The explicit length keeps the NUL at index 6 and the "b" after it; built from a plain C
  // string, the text would stop at the NUL.
  EXPECT_EQ(describe(save_dialog({"dialog:save", Json{{"defaultPath", std::string("/tmp/a\0b", 8)}}, "main"})),
            "error invalid args `defaultPath` for command `dialog:save`: a path cannot hold a NUL character");
  EXPECT_EQ(describe(save_dialog(invocation("dialog:save", R"({"filters":[{"name":"A","extensions":["*.csv"]}]})"))),
            "error invalid args `filters` for command `dialog:save`: filter 0: \"*.csv\" is not an extension");
}

// No chosen paths gives null whatever multiple is. With multiple, even one path comes back as a
// list; otherwise the one path comes back as a string.
TEST(OpenAnswer, NullAPathOrAList) {
  using Paths = platform::ChosenPaths;
  const std::tuple<Paths, bool, std::string> cases[] = {
      {{}, false, "null"},
      {{}, true, "null"},
      {{"/home/u/a.png"}, false, R"("/home/u/a.png")"},
      {{"/home/u/a.png"}, true, R"(["/home/u/a.png"])"},
      {{"/home/u/a.png", "/home/u/b c.png"}, true, R"(["/home/u/a.png","/home/u/b c.png"])"},
  };
  for (const auto& [paths, multiple, expected] : cases) {
    EXPECT_EQ(open_answer(paths, multiple).dump(), expected) << paths.size() << " multiple " << multiple;
  }
}

class DialogCommands : public ::testing::Test {
 protected:
  // FakeDialogs records each shown dialog and keeps it open until the test answers it as the user.
  DialogCommands() { install_dialog(caller_.bridge(), dialogs_); }

  testing::ExtensionCaller caller_;
  std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
};

TEST_F(DialogCommands, EachAnswersWhenTheUserIsDoneModalToTheCallingWindow) {
  struct Case {
    std::string command;
    Json args;
    platform::ChosenPaths chosen;
    std::string answer;
  };
  const Case cases[] = {
      {"dialog:message", {{"title", "Export"}, {"message", "Saved."}, {"kind", "info"}}, {}, "ok null"},
      {"dialog:open", Json::object(), {"/home/u/a.txt"}, R"(ok "/home/u/a.txt")"},
      {"dialog:open", Json::object(), {}, "ok null"},
      {"dialog:open", {{"multiple", true}}, {"/a", "/b"}, R"(ok ["/a","/b"])"},
      {"dialog:open", {{"multiple", true}}, {}, "ok null"},
      {"dialog:open", {{"directory", true}}, {"/home/u/photos"}, R"(ok "/home/u/photos")"},
      {"dialog:save", {{"defaultPath", "out.csv"}}, {"/home/u/out.csv"}, R"(ok "/home/u/out.csv")"},
      {"dialog:save", Json::object(), {}, "ok null"},
  };
  for (const auto& c : cases) {
    // The call must stay unanswered until the fake dialog is answered. open_count is 1 on each
    // pass, so the previous pass's answered dialog no longer counts as open.
    const auto pending = caller_.call(c.command, c.args);
    EXPECT_FALSE(pending.answered()) << c.command << " answered before the user did";
    ASSERT_EQ(dialogs_->open_count(), 1u) << c.command;
    // The calling window is the dialog's parent, so the dialog is modal to it.
    EXPECT_EQ(dialogs_->shown().back().parent, "main") << c.command;
    ASSERT_TRUE(dialogs_->answer(c.chosen));
    // A zero wait requires the answer to be ready as soon as the dialog is answered.
    const auto answer = pending.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_EQ(answer_text(*answer), c.answer) << c.command << " " << c.args.dump();
  }
}

// Invalid arguments are refused before any dialog is shown, so nothing is recorded.
TEST_F(DialogCommands, BadArgumentsShowNothing) {
  EXPECT_EQ(answer_text(caller_.answer("dialog:message", {{"message", "x"}, {"kind", "fatal"}})),
            "error invalid args `kind` for command `dialog:message`: expected \"info\", \"warning\" or \"error\", "
            "got \"fatal\"");
  EXPECT_EQ(answer_text(caller_.answer("dialog:open", {{"filters", {{{"name", "A"}, {"extensions", {"*.png"}}}}}})),
            "error invalid args `filters` for command `dialog:open`: filter 0: \"*.png\" is not an extension");
  EXPECT_TRUE(dialogs_->shown().empty());
}

// With no dialogs given, the three commands are still registered, but each answers that it is not
// available in this build.
TEST(DialogCommandsWithoutDialogs, AreKnownButNotAvailable) {
  testing::ExtensionCaller caller;
  install_dialog(caller.bridge(), nullptr);
  for (const char* command : {"dialog:message", "dialog:open", "dialog:save"}) {
    EXPECT_EQ(answer_text(caller.answer(command, {{"message", "x"}})),
              std::string("error command ") + command + " is not available in this build");
  }
}

}  // namespace
}  // namespace tessaline::extensions
