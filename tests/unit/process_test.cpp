/*
 * Checks how child processes are run and how their failures become text. run_process delivers both
 * streams with the exit status or signal, while run_tool and run_jxa boil a run down to an error
 * message or, for run_jxa, the script's result. Each test writes shell scripts under the tools'
 * names into a temporary folder and puts that folder at the front of PATH, so the real macOS tools
 * are not needed.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "engine/process.hpp"
#include "support.hpp"
#include "toolpath.hpp"

namespace {

using twtest::FrontOfPath;
using twtest::TempDir;
using twtest::write_script;

// One run of a fake tool: text is the message run_tool should return, and nullopt stands for
// success.
struct ToolCase {
  const char* name;
  const char* body;  // shell script of the fake tool
  std::optional<std::string> text;
};

// Standard output and standard error are joined in that order with nothing between them, so "abc"
// and "def" make one line. Blanks are trimmed, including U+00A0 and U+3000, and when no line has
// any text left the message is "failed".
TEST(RunTool, FailureTextIsTheLastNonBlankLine) {
  const ToolCase cases[] = {
      {"one line then an empty one", "printf '  damaged input  \\n\\n' >&2; exit 1", "damaged input"},
      {"silent failure", "exit 1", "failed"},
      {"only blank lines", "printf ' \\n\\t\\n' ; printf '\\r\\n' >&2; exit 3", "failed"},
      {"output runs into error", "printf 'abc'; printf 'def\\n' >&2; exit 1", "abcdef"},
      {"CR LF lines", "printf 'first\\r\\nlast one\\r\\n' >&2; exit 1", "last one"},
      {"error output comes last", "echo from-out; echo from-err >&2; exit 1", "from-err"},
      {"Unicode blanks are blank", "printf 'real\\n\\302\\240\\343\\200\\200\\n' >&2; exit 1", "real"},
      {"invalid UTF-8 repaired", "printf 'bad \\377\\n' >&2; exit 1", "bad \xEF\xBF\xBD"},
      {"success ignores output", "echo noise; echo more >&2; exit 0", std::nullopt},
      {"a signal is a failure", "echo partial; kill -TERM $$", "partial"},
      // A signal is a failure like any other: the same text, and no tool name in it.
      {"a silent signal", "kill -KILL $$", "failed"},
      {"a silent crash", "kill -SEGV $$", "failed"},
  };
  TempDir dir;
  FrontOfPath front(dir.path());
  for (const auto& c : cases) {
    write_script(dir / "avconvert", c.body);
    EXPECT_EQ(tw::run_tool("avconvert", {"-s", "in.mov"}), c.text) << c.name;
  }
}

TEST(RunTool, MissingToolAndArgumentOrder) {
  TempDir dir;
  FrontOfPath front(dir.path(), true);
  // The folder is still empty, so the start itself fails with ENOENT. Here the message names the
  // tool, since no output exists to quote.
  EXPECT_EQ(tw::run_tool("afconvert", {}), "afconvert: No such file or directory (os error 2)");
  EXPECT_FALSE(tw::exited_ok(tw::run_process("afconvert", {})));

  // Arguments arrive unchanged, one each, with no shell in between.
  write_script(dir / "afconvert", "for a in \"$@\"; do printf '[%s]' \"$a\" >&2; done; exit 1");
  // The input goes first, the options next and the output last. A shell would have expanded $HOME
  // and the star.
  EXPECT_EQ(tw::run_afconvert("my song.m4a", {"-f", "WAVE", "-d", "LEI16@44100", "-c", "2"}, "$HOME/*.wav"),
            "[my song.m4a][-f][WAVE][-d][LEI16@44100][-c][2][$HOME/*.wav]");
}

TEST(RunProcess, ChildGetsNullInputAndDefaultSigpipe) {
  TempDir dir;
  FrontOfPath front(dir.path());
  // With an inherited input `cat` would wait; with SIGPIPE ignored `yes` would complain on stderr.
  write_script(dir / "tool", "cat; yes | head -n 1; echo done >&2");
  // An ignored signal stays ignored across exec, so the child gets the default action only if
  // run_process restores it.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto run = tw::run_process("tool", {});
  // Put back before the first ASSERT, which would leave the test early and keep the signal ignored
  // for the tests after it.
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(tw::exited_ok(run));
  EXPECT_EQ(run->out, "y\n");
  EXPECT_EQ(run->err, "done\n");
}

// A pipe holds far less than 5 MB, so reading one stream to its end before the other would leave
// both sides waiting. The last 1000 bytes go to stderr after stdout is done, which makes 5,001,000
// there.
TEST(RunProcess, MegabytesOnBothStreamsDoNotBlock) {
  TempDir dir;
  FrontOfPath front(dir.path());
  write_script(dir / "chatty",
               "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o; "
               "head -c 1000 /dev/zero | tr '\\0' e >&2; exit 4");
  auto run = tw::run_process("chatty", {});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 4);
  EXPECT_FALSE(tw::exited_ok(run));
  EXPECT_EQ(run->out, std::string(5000000, 'o'));
  EXPECT_EQ(run->err, std::string(5001000, 'e'));
}

TEST(RunProcess, SignalIsReported) {
  TempDir dir;
  FrontOfPath front(dir.path());
  // $$ is the script's own process id, so the test itself is not hit.
  write_script(dir / "victim", "kill -INT $$");
  auto run = tw::run_process("victim", {});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->signal, SIGINT);
  EXPECT_FALSE(tw::exited_ok(run));
}

struct ScriptCase {
  const char* name;
  const char* body;  // the fake osascript
  tw::Result<std::string> result;
};

// On success the result is the trimmed standard output. On failure it is the text after the last
// "Error: ", with digits, hyphens, parentheses and blanks cut from its end: "page 12 (-2700)"
// leaves "page". A closing "(os error 28)" stops the cutting. Unlike run_tool, a silent failure
// gives an empty message.
TEST(RunJxa, ResultOrErrorMessage) {
  const ScriptCase cases[] = {
      {"trimmed result", "printf '  3\\n'", "3"},
      {"message ending in a letter",
       "printf 'execution error: Error: the PDF has a password (-2700)\\n' >&2; exit 1",
       std::unexpected("the PDF has a password")},
      {"last Error: counts, trailing number and blank cut",
       "printf 'Error: first\\nError: page 12 (-2700)\\n' >&2; exit 1", std::unexpected("page")},
      {"hyphens and parentheses cut", "printf 'Error: keep it (x)-(4) \\r\\n' >&2; exit 1",
       std::unexpected("keep it (x")},
      {"no Error: keeps all", "printf 'something broke (-1)\\n' >&2; exit 1", std::unexpected("something broke")},
      {"Unicode blanks cut", "printf 'Error: done\\342\\200\\250 42\\n' >&2; exit 1", std::unexpected("done")},
      {"empty error output", "echo ignored; exit 1", std::unexpected("")},
      {"only digits", "printf 'Error: 123\\n' >&2; exit 2", std::unexpected("")},
      // The system's reason for a failed write keeps its error number.
      {"a system error text stays whole",
       "printf 'execution error: Error: No space left on device (os error 28) (-2700)\\n' >&2; exit 1",
       std::unexpected("No space left on device (os error 28)")},
      {"only the end counts as one", "printf 'Error: bad (os error 28) here (-2700)\\n' >&2; exit 1",
       std::unexpected("bad (os error 28) here")},
      // A crash that leaves nothing to read is osascript failing with an empty error output.
      {"silent crash", "kill -SEGV $$", std::unexpected("")},
      {"crash after a message", "printf 'Error: half done\\n' >&2; kill -SEGV $$", std::unexpected("half done")},
  };
  TempDir dir;
  FrontOfPath front(dir.path());
  for (const auto& c : cases) {
    write_script(dir / "osascript", c.body);
    EXPECT_EQ(tw::run_jxa("run()", {}), c.result) << c.name;
  }
}

TEST(RunJxa, ScriptIsOneArgumentAndMissingOsascript) {
  TempDir dir;
  {
    FrontOfPath front(dir.path());
    // Prints each argument followed by a bar, then their number. The six are -l, JavaScript, -e,
    // the script and its two arguments, so the empty one was not dropped.
    write_script(dir / "osascript", "printf '%s|' \"$@\"; printf '%s' $#");
    EXPECT_EQ(tw::run_jxa("function run(a) {\n  return a[0]\n}", {"in put.pdf", ""}),
              "-l|JavaScript|-e|function run(a) {\n  return a[0]\n}|in put.pdf||6");
  }
  TempDir empty;
  FrontOfPath front(empty.path(), true);
  // Unlike run_tool's message for a missing tool, this one does not name the program.
  EXPECT_EQ(tw::run_jxa("x", {}), std::unexpected("No such file or directory (os error 2)"));
}

}  // namespace
