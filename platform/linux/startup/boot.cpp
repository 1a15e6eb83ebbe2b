// The executable's start-up: machine options, the machine with its lines,
// the display or headless mode, the poll hook and the signals, then the
// program; afterwards the terminal given back, the last screen shown, and
// the reasons of lines that could not be opened.
#include "platform/linux/startup/boot.h"

#include <langinfo.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/linux/controls/calls.h"
#include "platform/linux/controls/records.h"
#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/port.h"
#include "platform/linux/lines/zmodem_headers.h"
#include "platform/linux/session/program_messages.h"
#include "platform/linux/session/session.h"
#include "platform/linux/startup/art_viewer.h"
#include "platform/linux/startup/config_file.h"
#include "platform/linux/startup/options.h"
#include "platform/linux/startup/script_run.h"
#include "platform/linux/terminal/display.h"
#include "platform/linux/terminal/screen_png.h"
#include "platform/linux/terminal/status_line.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/transfers/downloads.h"
#include "platform/linux/transfers/prompt_line.h"
#include "platform/linux/transfers/transfer_commands.h"

namespace linux_side {
namespace {

constexpr int kExitBadOption = 2;
constexpr const char* kName = "zq5-term";
constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kUtf8Locale = "C.UTF-8";

struct PortPlan {
  std::string text;  // as the user wrote it (or the default)
  LineConfig config;
  std::shared_ptr<LineNotes> notes = std::make_shared<LineNotes>();
  std::shared_ptr<LineQuestions> questions;  // the same for every port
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
  const auto questions = std::make_shared<LineQuestions>();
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
    plan.config.by_default = given.empty();
    if (!CheckLineAtStart(plan.config, why)) {
      std::fprintf(stderr, "%s: --com%d=%s: %s\n", kName, com, plan.text.c_str(), why.c_str());
      return std::nullopt;
    }
    plan.config.modem_if_absent = given.empty() && com == 1;
    plan.questions = questions;
    plan.config.dial = options.dial;
    plan.config.listen = options.listen;
    plan.config.terminal_type = TerminalTypeFor(options.keys, options.term_type);
    if (plan.config.user.empty()) plan.config.user = options.user;
    plan.config.known_hosts = options.known_hosts;
    plan.config.ssh_key = options.ssh_key;
    plan.config.ssh_accept_new = options.ssh_accept_new;
    plan.config.ssh_alive_interval_s = options.ssh_alive_interval_s;
    plan.config.ssh_alive_count = options.ssh_alive_count;
  }
  // --dial and --listen are the modem's: without one they would do nothing.
  const bool modem = std::any_of(plans.begin(), plans.end(), [](const PortPlan& plan) {
    return plan.config.kind == LineKind::Modem || plan.config.modem_if_absent;
  });
  if (!modem && (!options.dial.empty() || !options.listen.empty())) {
    std::fprintf(stderr, "%s: --dial and --listen need a modem line (--comN=modem)\n", kName);
    return std::nullopt;
  }
  return plans;
}

// A pty is made at once, so that its slave can be announced before the
// display takes the terminal; the UART takes the ready line when the
// program first touches it.
machine::Machine::LineOpener ReadyLineOpener(int com, const PortPlan& plan) {
  std::string why;
  auto line = std::make_shared<std::unique_ptr<machine::Line>>(
      OpenLine(plan.config, why, plan.notes, plan.questions));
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

// Each port with its plan and its stages: its own ZMODEM start watch, the
// capture and the receiver watch that all ports share.
std::unique_ptr<Ports> MakePorts(const Plans& plans, const Records& records, Downloads& downloads,
                                 const std::shared_ptr<ZmodemReceiverWatch>& receivers) {
  auto ports = std::make_unique<Ports>();
  for (int com = 1; com <= machine::kComPorts; ++com) {
    const PortPlan& plan = plans[static_cast<std::size_t>(com - 1)];
    PortOf(*ports, com) = Port(plan.config, plan.notes, plan.questions,
                               {downloads.Watch(com), records.tap(), receivers});
  }
  return ports;
}

// Every port's line is opened through its Port, and noted for the status
// line; what its UART gets is shown to the capture.
void WireLines(machine::Machine& pc, const Plans& plans, const Ports& ports,
               PortWatch& port_watch) {
  for (int com = 1; com <= machine::kComPorts; ++com) {
    const PortPlan& plan = plans[static_cast<std::size_t>(com - 1)];
    if (plan.config.kind == LineKind::None) continue;  // a UART that hears silence
    const Port& port = ports[static_cast<std::size_t>(com - 1)];
    // What the UART gets from the board is captured, where the machine
    // decides between the UART and a program the line is lent to.
    if (port.stages().capture) {
      pc.SetReceivedObserver(com, ReceiveTap::Observer(port.stages().capture));
    }
    pc.SetLineOpener(com, port_watch.Watch(com, plan.config.kind == LineKind::Pty
                                                    ? port.Staged(ReadyLineOpener(com, plan))
                                                    : port.Opener()));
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
  const std::string text =
      display ? ColouredScreenText(screen, display->terminal_columns(), display->palette_256())
              : PlainScreenText(screen);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A capture into a FIFO, a pipe or a terminal waits while its reader is
// slow (up to 2 s once it takes nothing). The capture is written where the
// line is read, so such a capture keeps the lines on reader threads, and
// the CPU never waits for it.
bool CaptureMayWait(const std::string& capture) {
  struct stat info {};
  return !capture.empty() && ::stat(capture.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

std::unique_ptr<machine::Machine> StartMachine(const Plans& plans, const Ports& ports,
                                               PortWatch& port_watch, bool lines_on_cpu) {
  machine::MachineConfig settings;
  settings.virtual_clock = false;
  settings.pacing = true;
  settings.lines_read_on_cpu = lines_on_cpu;  // the session's waits watch them
  auto pc = std::make_unique<machine::Machine>(settings);
  WireLines(*pc, plans, ports, port_watch);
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

// "zq5-term: COM1 (exec:foo): exited with status 127", and the lines of
// the note after its first indented beneath it.
void PrintNote(int com, const PortPlan& plan, const std::string& note) {
  std::size_t start = 0;
  for (bool first = true; start <= note.size(); first = false) {
    const std::size_t end = std::min(note.find('\n', start), note.size());
    const std::string line = note.substr(start, end - start);
    if (first) {
      std::fprintf(stderr, "%s: COM%d (%s): %s\n", kName, com, plan.text.c_str(), line.c_str());
    } else {
      std::fprintf(stderr, "  %s\n", line.c_str());
    }
    start = end + 1;
  }
}

// After the screen is given back, so that the reasons stay readable: why
// a line could not be opened, and what the lines that ran had to tell.
void ReportLines(const Plans& plans, const Failures& failures) {
  for (int com = 1; com <= machine::kComPorts; ++com) {
    const auto index = static_cast<std::size_t>(com - 1);
    if (!failures[index].empty()) PrintNote(com, plans[index], failures[index]);
    for (const std::string& note : plans[index].notes->Take()) PrintNote(com, plans[index], note);
  }
}

// A line's question on a prompt line: Enter answers it, Escape cancels it.
std::shared_ptr<Overlay> QuestionPrompt(const LineQuestions::Question& question,
                                        const std::shared_ptr<LineQuestions>& questions) {
  auto accept = [questions, question](const std::string& text, std::string& message) {
    if (question.accepts && !question.accepts(text)) {
      message = question.refusal;
      return false;
    }
    questions->Answer(text);
    return true;
  };
  auto prompt = std::make_shared<PromptLine>(question.label, std::move(accept));
  prompt->SetHeading(question.heading);
  if (question.secret) prompt->HideText();
  prompt->WhenCancelled([questions] { questions->Cancel(); });
  return prompt;
}

// A line that refused to go on with a code of its own (an untrusted host
// key) ends the program with it, whatever the program made of its failure.
int LinesExitCode(const Plans& plans) {
  for (const PortPlan& plan : plans) {
    if (plan.notes->ExitCode() != 0) return plan.notes->ExitCode();
  }
  return 0;
}

// The files that the program looked for in its directory and did not find:
// its screen says only that something failed ("Errorcode = 2").
void ReportMissingFiles() {
  const std::string& directory = dos::CurrentDirectory();
  std::string where = directory;
  if (where.empty()) where = std::filesystem::current_path().string();
  for (const std::string& name : dos::MissingNames()) {
    std::fprintf(stderr, "%s: %s is not in %s, the program's directory%s\n", kName, name.c_str(),
                 where.c_str(), directory.empty() ? " (the working directory; see --dir)" : "");
  }
}

// A program that the PC runs writes its messages to a pseudo-terminal of
// ours, which the session shows over the PC screen; the display keeps the
// terminal. Headless, or without a pseudo-terminal, standard error is the
// user's terminal, which the display leaves to it meanwhile.
dos::ExecHooks ShareTerminal(Display* display, Session& session, ProgramMessages& messages) {
  return {[display, &session, &messages] {
            if (!display) return terminal::RealStandardError();
            if (const int error_fd = messages.Open(); error_fd >= 0) {
              session.BeginProgramRun(messages);
              return error_fd;
            }
            display->Suspend();
            terminal::SetOutputProcessing(true);
            return terminal::RealStandardError();
          },
          [display, &session, &messages] {
            if (!display) return;
            if (messages.PollFd() >= 0) {
              session.EndProgramRun();
            } else {
              terminal::SetOutputProcessing(false);
              display->Resume();
            }
            session.DrawNow();
          },
          [&session](int ended_fd) { return session.WhileProgramRuns(ended_fd); }};
}

// While the PC's own program has the line, what the board sends is that
// program's: the port's watches rest until the line is given back.
dos::ExecHooks LendPorts(dos::ExecHooks hooks, Ports& ports,
                         const std::unique_ptr<machine::Machine>& pc) {
  hooks.before = [before = std::move(hooks.before), &ports, &pc] {
    if (const int com = pc->ComInUse(); com != 0) PortOf(ports, com).Lend();
    return before();
  };
  dos::SetGivenBackHook([&ports, &pc](std::span<const std::uint8_t>) {
    if (const int com = pc->ComInUse(); com != 0) PortOf(ports, com).Return();
  });
  return hooks;
}

// The DOS current directory; the process itself stays where it was started,
// so that paths in line names keep their meaning.
bool UseDirectory(const std::string& directory) {
  if (directory.empty()) {
    dos::SetCurrentDirectory({});
    return true;
  }
  struct stat st {};
  const char* why = nullptr;
  if (::stat(directory.c_str(), &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a directory";
  }
  if (why != nullptr) {
    std::fprintf(stderr, "%s: --dir=%s: %s\n", kName, directory.c_str(), why);
    return false;
  }
  char* resolved = ::realpath(directory.c_str(), nullptr);
  dos::SetCurrentDirectory(resolved ? resolved : directory);
  std::free(resolved);
  return true;
}

// The paths of the file: lines, in port order.
std::vector<std::string> FilePaths(const Plans& plans) {
  std::vector<std::string> files;
  for (const PortPlan& plan : plans)
    if (plan.config.kind == LineKind::File) files.push_back(plan.config.path);
  return files;
}

// The last screen as a PNG picture; a failure is told on standard error
// and leaves the program's exit code as it is.
void WriteScreenshot(const std::string& path, const ScreenSnapshot& screen) {
  std::string why;
  if (!WriteScreenPng(path, screen, why))
    std::fprintf(stderr, "%s: --screenshot: %s\n", kName, why.c_str());
}

// The whole piece a file: line played, drawn afresh by the art renderer;
// a failure is told as a screenshot's is.
ArtPictureWriter& WholePieceWriter() {
  static ArtPictureWriter writer;
  return writer;
}

void WriteWholePiece(const std::string& png, const std::string& art, bool ice) {
  std::string why = "this build has no art renderer";
  if (!WholePieceWriter() || !WholePieceWriter()(art, png, ice, why))
    std::fprintf(stderr, "%s: --screenshot-all: %s\n", kName, why.c_str());
}

void NoteCallAgainFailed(const Plans& plans, int com, const std::string& why) {
  plans[static_cast<std::size_t>(com - 1)].notes->Add("calling again: " + why);
}

// Call again opens the port's line anew; a network line's call that fails
// later is told on its connect thread, which may outlive the run: that
// note owns what it uses.
Calls::Opener CallAgainOpener(const Plans& plans, const Ports& com_ports, const PortWatch& ports,
                              const machine::Machine& pc) {
  return [&plans, &com_ports, &ports, &pc](int com, std::string& why) {
    auto failed = [notes = plans[static_cast<std::size_t>(com - 1)].notes](
                      const std::string& reason) { notes->Add("calling again: " + reason); };
    return com_ports[static_cast<std::size_t>(com - 1)].OpenAgain(why, ports.Status(pc).wired_to,
                                                                  failed);
  };
}

// What is left to tell once the screen is given back: the lines' reasons,
// the missing files, the program's notes, the speed, a capture's end.
void ReportAfterRun(const Plans& plans, const Failures& failures,
                    const std::vector<std::string>& program_notes, const std::string& speed_note,
                    Records& records) {
  ReportLines(plans, failures);
  ReportMissingFiles();
  for (const std::string& note : program_notes)
    std::fprintf(stderr, "%s: %s\n", kName, note.c_str());
  if (!speed_note.empty()) std::fprintf(stderr, "%s: %s\n", kName, speed_note.c_str());
  for (const std::string& why : records.TakeFailures())
    std::fprintf(stderr, "%s: capture stopped: %s\n", kName, why.c_str());
}

// The program on its machine, from the first poll to the last screen shown.
int RunOnMachine(const Plans& plans, const MachineOptions& options, bool headless,
                 const std::string& screenshot, Records& records, ScriptRun* script,
                 const ProgramEntry& program, const std::vector<std::string>& args,
                 const ProgramNotes& notes) {
  posix::WakeEvent wake;
  wake.Open();
  terminal::InstallSignalHandlers(wake);
  // The program's waits for a host byte are slices of tens of microseconds;
  // Linux's default slack of 50 us on every timer would double them.
  constexpr unsigned long kTimerSlackNs = 1000;
  ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  PortWatch ports;  // outlives the machine, whose openers report to it
  if (!args.empty()) ports.SetTypedSpeed(args.front());
  Downloads downloads({DownloadDirectory(options.downloads, std::getenv("HOME")),
                       options.zmodem_auto, options.keep_partial});
  auto receivers = std::make_shared<ZmodemReceiverWatch>();  // a board's rz asks for files
  const std::unique_ptr<Ports> com_ports = MakePorts(plans, records, downloads, receivers);
  auto pc = StartMachine(plans, *com_ports, ports, !CaptureMayWait(options.capture));
  terminal::TakeTerminal(STDIN_FILENO);  // a terminal only; a pipe or file stays as it is
  std::unique_ptr<Display> display = StartDisplay(headless);
  Session session(*pc, STDIN_FILENO, display.get(), wake, &ports);
  const ArtLook art = LookOfArt(options.ice, FilePaths(plans));
  pc->video().SetBlinkEnabled(!art.bright_backgrounds);
  session.ShowCredit(art.credit);
  // Headless or for a screenshot, a file: line makes an art viewer for
  // scripts: the run ends once the file has played. A script of ours ends
  // it itself.
  if ((headless || !screenshot.empty()) && !script)
    session.EndOncePlayed([&plans] {
      return std::any_of(plans.begin(), plans.end(), [](const PortPlan& plan) {
        return plan.config.kind == LineKind::File && plan.notes->PlayedOut();
      });
    });
  session.UseCommandKey(options.command_key);
  Calls calls(*pc, ports, CallAgainOpener(plans, *com_ports, ports, *pc),
              [&plans](int com, const std::string& why) { NoteCallAgainFailed(plans, com, why); });
  AddCallCommands(session.menu(), calls);
  session.UseKeysMode(options.keys);
  session.UseBackspace(options.backspace);
  session.AddKeysCommand();
  downloads.Attach(session, *pc, *com_ports, ports);
  TransferCommands transfers(
      [&session](std::shared_ptr<Overlay> overlay) { session.Show(std::move(overlay)); },
      SessionTransferRunner(session, *pc, *com_ports), downloads.directory());
  transfers.AddTo(session.menu());
  receivers->SetWake([&pc] { pc->NoteEvent(); });
  pc->SetWakeHook([&session] { session.Notify(); });
  const std::shared_ptr<LineQuestions>& questions = plans[0].questions;
  // Questions are asked over the PC screen of a user at the terminal.
  if (display && ::isatty(STDIN_FILENO)) questions->Serve([&session] { session.Notify(); });
  crt::SetPollHook([&session, &transfers, &receivers, &pc, &questions](bool may_wait) {
    transfers.RunPending();  // what the caller's last key asked for, its overlay gone
    if (!session.OverlayOpen()) {
      if (auto question = questions->Take()) session.Show(QuestionPrompt(*question, questions));
    }
    // The board's rz asks for files: the upload prompt, unless the caller
    // has something open already (rz asks again meanwhile).
    if (receivers->TakeAsked() && !session.OverlayOpen()) {
      transfers.OfferRequestedUpload([&pc] { pc->SendOnLine(pc->ComInUse(), CancelSequence()); });
    }
    session.Poll(may_wait);
  });
  session.UseRecords(&records);
  session.AddQuitCommand();
  if (script) script->Attach({*pc, session, calls, downloads, records, display == nullptr});
  crt::SetLostRowsHook([&records, script](const crt::LostRows& lost) {
    records.Keep(lost);
    if (script) script->RowsLost(lost);
  });
  ProgramMessages messages;
  dos::SetExecHooks(LendPorts(ShareTerminal(display.get(), session, messages), *com_ports, pc));

  int code = dos::RunProgram(program, args);
  questions->Close();  // a line still calling asks nobody now
  if (script) code = script->ExitCode(code);

  dos::SetExecHooks({});
  dos::SetGivenBackHook(nullptr);
  downloads.Detach();
  crt::SetPollHook(nullptr);
  crt::SetLostRowsHook(nullptr);
  crt::DoneKit();
  const ScreenSnapshot last = session.Snapshot();
  records.EndTextLog(last);
  const Failures failures = TakeFailures(*pc);
  const std::string speed_note = ports.SpeedNote(*pc);
  pc->SetWakeHook(nullptr);
  // The UARTs finish the characters they are sending, then the lines close:
  // ttys get their settings back, commands end, links go (each port's
  // lines close aside: they are waited for here, before anything is told).
  pc.reset();
  for (const Port& port : *com_ports) port.WaitClosed();

  if (display) display->End();
  terminal::GiveTerminalBack();
  ShowLastScreen(last, display.get());
  terminal::ReleaseStandardError();
  if (!screenshot.empty() && options.screenshot_all)
    WriteWholePiece(screenshot, FilePaths(plans).front(), art.bright_backgrounds);
  else if (!screenshot.empty())
    WriteScreenshot(screenshot, last);
  const std::string ice_note =
      BrightBackgroundsNote(art.bright_backgrounds, !display || display->bright_backgrounds());
  if (!ice_note.empty()) std::fprintf(stderr, "%s: %s\n", kName, ice_note.c_str());
  ReportAfterRun(plans, failures, notes ? notes(code) : std::vector<std::string>{}, speed_note,
                 records);
  const int line_code = LinesExitCode(plans);
  if (script) script->Report();
  terminal::RemoveSignalHandlers();
  return line_code != 0 ? line_code : code;
}

// The files of --capture and --capture-text, opened before the first byte
// can come; one that cannot be opened is refused as a bad option is.
bool StartRecords(const MachineOptions& options, Records& records) {
  std::string why;
  if (!options.capture.empty() && !records.StartCapture(options.capture, why)) {
    std::fprintf(stderr, "%s: --capture=%s: %s\n", kName, options.capture.c_str(), why.c_str());
    return false;
  }
  if (!options.capture_text.empty() && !records.StartTextLog(options.capture_text, why)) {
    std::fprintf(stderr, "%s: --capture-text=%s: %s\n", kName, options.capture_text.c_str(),
                 why.c_str());
    return false;
  }
  return true;
}

}  // namespace

void SetArtPictureWriter(ArtPictureWriter writer) { WholePieceWriter() = std::move(writer); }

int Boot(int argc, char** argv, const ProgramEntry& program, std::string_view usage,
         const ProgramNotes& notes) {
  const std::vector<std::string> command_line(argv + 1, argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(command_line);
  // Help and the version are there whatever the config file says.
  if (!parsed.options.help && !parsed.options.version) {
    std::string why;
    const auto words = ApplyConfigFile(command_line, why);
    if (!words) {
      std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
      return kExitBadOption;
    }
    parsed = ParseCommandLine(*words);
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kName, parsed.error.c_str());
    return kExitBadOption;
  }
  if (parsed.options.version) {
    std::cout << kName << ' ' << ZQ5_VERSION << '\n' << std::flush;
    return 0;
  }
  if (parsed.options.help) {
    std::cout << usage << MachineOptionsHelp() << std::flush;
    return 0;
  }
  const auto plans = PlanLines(parsed.options);
  if (!plans) return kExitBadOption;
  if (parsed.options.screenshot_all && FilePaths(*plans).empty()) {
    std::fprintf(stderr,
                 "%s: --screenshot-all draws the piece a file: line plays; no port has one\n",
                 kName);
    return kExitBadOption;
  }
  if (!UseDirectory(parsed.options.directory)) return kExitBadOption;
  Records records;
  if (!StartRecords(parsed.options, records)) return kExitBadOption;
  std::unique_ptr<ScriptRun> script;
  if (!parsed.options.script.empty()) {
    std::string why;
    script = ScriptRun::Open(parsed.options.script, why);
    if (!script) {
      std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
      return kExitBadOption;
    }
  }
  const bool headless = parsed.options.headless || !::isatty(STDOUT_FILENO);
  UseUtf8Locale();
  // Taken from where the user started, whatever directory the program is given.
  std::string screenshot = parsed.options.screenshot;
  if (!screenshot.empty()) screenshot = std::filesystem::absolute(screenshot).string();
  return RunOnMachine(*plans, parsed.options, headless, screenshot, records, script.get(), program,
                      ProgramWords(parsed), notes);
}

}  // namespace linux_side
