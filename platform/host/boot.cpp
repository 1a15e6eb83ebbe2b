// The executable's start-up: machine options, the machine with its lines,
// the display or headless mode, the poll hook and the signals, then the
// program; afterwards the terminal given back, the last screen shown, and
// the reasons of lines that could not be opened.
#include "platform/host/boot.h"

#include <langinfo.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/host/display.h"
#include "platform/host/lines.h"
#include "platform/host/options.h"
#include "platform/host/session.h"
#include "platform/host/terminal.h"

namespace host {
namespace {

constexpr int kExitBadOption = 2;
constexpr int kExitInstallFailed = 99;  // the program's own code for a port it could not install
constexpr const char* kName = "zq5-term";
constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kUtf8Locale = "C.UTF-8";

struct PortPlan {
  std::string text;  // as the user wrote it (or the default)
  LineConfig config;
};
using Plans = std::array<PortPlan, machine::kComPorts>;

// The glyphs go out as UTF-8 whatever the user's locale says about
// characters, so a locale without it is given one that has it.
void UseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  if (std::strcmp(nl_langinfo(CODESET), kUtf8) != 0) std::setlocale(LC_CTYPE, kUtf8Locale);
}

std::optional<Plans> PlanLines(const MachineOptions& options) {
  Plans plans;
  for (int com = 1; com <= machine::kComPorts; ++com) {
    PortPlan& plan = plans[static_cast<std::size_t>(com - 1)];
    const std::string& given = options.lines[static_cast<std::size_t>(com - 1)];
    plan.text = given.empty() ? DefaultLine(com) : given;
    std::string why;
    const auto config = ParseLineConfig(plan.text, why);
    if (!config) {
      std::fprintf(stderr, "%s: --com%d=%s: %s\n", kName, com, plan.text.c_str(), why.c_str());
      return std::nullopt;
    }
    plan.config = *config;
  }
  return plans;
}

// A pty is made at once, so that its slave can be announced before the
// display takes the terminal; the UART takes the ready line when the
// program first touches it.
machine::Machine::LineOpener ReadyLineOpener(int com, const PortPlan& plan) {
  std::string why;
  auto line = std::make_shared<std::unique_ptr<machine::Line>>(OpenLine(plan.config, why));
  if (*line) {
    std::fprintf(stderr, "%s: COM%d is the pseudo-terminal %s%s%s\n", kName, com,
                 PtySlavePath(**line).c_str(), plan.config.path.empty() ? "" : ", linked from ",
                 plan.config.path.c_str());
  }
  return [line, why](std::string& reason) {
    if (!*line) reason = why;
    return std::move(*line);
  };
}

void WireLines(machine::Machine& pc, const Plans& plans) {
  for (int com = 1; com <= machine::kComPorts; ++com) {
    const PortPlan& plan = plans[static_cast<std::size_t>(com - 1)];
    if (plan.config.kind == LineKind::None) continue;  // a UART that hears silence
    if (plan.config.kind == LineKind::Pty) {
      pc.SetLineOpener(com, ReadyLineOpener(com, plan));
      continue;
    }
    const LineConfig config = plan.config;
    pc.SetLineOpener(com, [config](std::string& why) { return OpenLine(config, why); });
  }
}

std::unique_ptr<Display> StartDisplay(bool headless) {
  if (headless) return nullptr;
  terminal::CaptureStandardError();
  std::string why;
  auto display = Display::Start(stdout, stdin, why);
  if (!display) {
    terminal::ReleaseStandardError();
    std::fprintf(stderr, "%s: %s; running headless\n", kName, why.c_str());
  }
  return display;
}

void ShowLastScreen(const ScreenSnapshot& screen, const Display* display) {
  const std::string text = display ? ColouredScreenText(screen, display->terminal_columns(),
                                                        display->palette_256())
                                   : PlainScreenText(screen);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::unique_ptr<machine::Machine> StartMachine(const Plans& plans) {
  machine::MachineConfig settings;
  settings.virtual_clock = false;
  settings.pacing = true;
  auto pc = std::make_unique<machine::Machine>(settings);
  WireLines(*pc, plans);
  return pc;
}

using Failures = std::array<std::string, machine::kComPorts>;

Failures TakeFailures(const machine::Machine& pc) {
  Failures failures;
  for (int com = 1; com <= machine::kComPorts; ++com) {
    failures[static_cast<std::size_t>(com - 1)] = pc.LineFailure(com);
  }
  return failures;
}

// After the screen is given back, so that the reasons stay readable.
void ReportFailures(const Plans& plans, const Failures& failures) {
  for (int com = 1; com <= machine::kComPorts; ++com) {
    const auto index = static_cast<std::size_t>(com - 1);
    if (failures[index].empty()) continue;
    std::fprintf(stderr, "%s: COM%d (%s): %s\n", kName, com, plans[index].text.c_str(),
                 failures[index].c_str());
  }
}

// The program on its machine, from the first poll to the last screen shown.
int RunOnMachine(const Plans& plans, bool headless, const ProgramEntry& program,
                 const std::vector<std::string>& args) {
  WakePipe wake;
  wake.Open();
  terminal::InstallSignalHandlers(wake);
  auto pc = StartMachine(plans);
  terminal::TakeTerminal(STDIN_FILENO);  // a terminal only; a pipe or file stays as it is
  std::unique_ptr<Display> display = StartDisplay(headless);
  Session session(*pc, STDIN_FILENO, display.get(), wake);
  pc->SetWakeHook([&session] { session.Notify(); });
  crt::SetPollHook([&session](bool may_wait) { session.Poll(may_wait); });
  pc->StartThread();

  const int code = dos::RunProgram(program, args);

  crt::SetPollHook(nullptr);
  crt::DoneKit();
  const ScreenSnapshot last = session.Snapshot();
  const Failures failures = TakeFailures(*pc);
  pc->SetWakeHook(nullptr);
  pc->StopThread();
  pc.reset();  // the lines close: ttys get their settings back, commands end, links go

  if (display) display->End();
  terminal::GiveTerminalBack();
  ShowLastScreen(last, display.get());
  terminal::ReleaseStandardError();
  if (code == kExitInstallFailed) ReportFailures(plans, failures);
  terminal::RemoveSignalHandlers();
  return code;
}

}  // namespace

int Boot(int argc, char** argv, const ProgramEntry& program, std::string_view usage) {
  const ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kName, parsed.error.c_str());
    return kExitBadOption;
  }
  if (parsed.options.help) {
    std::cout << usage << MachineOptionsHelp() << std::flush;
    return 0;
  }
  const auto plans = PlanLines(parsed.options);
  if (!plans) return kExitBadOption;
  const bool headless = parsed.options.headless || !::isatty(STDOUT_FILENO);
  UseUtf8Locale();
  return RunOnMachine(*plans, headless, program, parsed.program_args);
}

}  // namespace host
