// The CPU side: the interrupt gate, the vector table, the trace, the clock
// and the event count.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "tests/machine/machine_fixture.h"
#include "tests/machine/trace_text.h"

namespace zq5_test {
namespace {

using Entries = std::vector<std::string>;
using CpuTest = MachineTest;

TEST_F(CpuTest, NoHandlerRunsWhileInterruptsAreDisabled) {
  Arm(kCom1, 4, Com1Handler);
  machine::DisableInterrupts();
  EXPECT_FALSE(machine::InterruptsEnabled());
  Push({0x41});
  // A whole second of virtual time passes with the byte waiting, so only the disabled flag can be
  // holding the handler back. Enabling then delivers it at once, and the handler itself sees the
  // flag at 0.
  machine_.Sleep(1'000'000);
  EXPECT_TRUE(Log().entries.empty());
  machine::EnableInterrupts();
  EXPECT_TRUE(machine::InterruptsEnabled());
  EXPECT_EQ(Log().entries, Entries{"irq4 if=0"});
}

TEST_F(CpuTest, TraceKeepsTheFlagAndTheHandlerAtEachAccess) {
  Arm(kCom1, 4, Com1Handler);
  machine_.bus().StartTrace();
  machine::DisableInterrupts();
  Out(kCom1 + kScr, 0x01);
  machine::EnableInterrupts();
  Out(kCom1 + kScr, 0x02);
  Push({0x41});
  // Port 3FF is the scratch register, 3F8 + 7. The last entry is the handler's end of interrupt,
  // and its reads are absent because a plain StartTrace keeps only writes.
  EXPECT_EQ(TraceLines(machine_.bus().TakeTrace()),
            (Entries{"out 3FF 01 cli", "out 3FF 02 sti", "out 020 20 cli isr"}));

  machine_.bus().StartTrace(/*reads_too=*/true);
  (void)In(kCom1 + kScr);
  machine_.bus().StopTrace();
  (void)In(kCom1 + kScr);
  EXPECT_EQ(TraceLines(machine_.bus().TakeTrace()), Entries{"in 3FF 02 sti"});
}

TEST_F(CpuTest, UnclaimedPortsReadOpenBus) {
  EXPECT_EQ(In(0x300), machine::kOpenBus);
  EXPECT_EQ(machine::PortInWord(0x300), 0xFFFF);
}

TEST_F(CpuTest, VectorTableHoldsAllVectors) {
  machine::SetVector(0xFF, Com1Handler);
  machine::SetVector(0x00, Com2Handler);
  EXPECT_EQ(machine::GetVector(0xFF), &Com1Handler);
  EXPECT_EQ(machine::GetVector(0x00), &Com2Handler);
  EXPECT_EQ(machine::GetVector(0x80), nullptr);
}

TEST_F(CpuTest, VirtualClockMovesOnlyWhenTold) {
  EXPECT_EQ(machine_.Now(), 0);
  machine_.Sleep(1'500);
  // A negative sleep must not turn the clock back.
  machine_.Sleep(-5);
  EXPECT_EQ(machine_.Now(), 1'500);
}

TEST_F(CpuTest, EventsCountInterruptsDisablesAndNotes) {
  int wakes = 0;
  machine_.SetWakeHook([&wakes] { ++wakes; });
  Arm(kCom1, 4, Com1Handler);
  const std::uint64_t before = machine_.EventCount();
  machine::DisableInterrupts();
  machine::EnableInterrupts();
  // The pair adds one event, for the disabling; enabling adds none. The interrupt and the note
  // below each add one more, and only those two call the wake hook.
  EXPECT_EQ(machine_.EventCount(), before + 1);
  Push({0x41});
  EXPECT_EQ(machine_.EventCount(), before + 2);
  EXPECT_EQ(wakes, 1);
  machine_.NoteEvent();
  EXPECT_EQ(machine_.EventCount(), before + 3);
  EXPECT_EQ(wakes, 2);
}

void ThrowingHandler() {
  (void)machine::PortIn(kCom1 + kData);
  throw std::runtime_error("the program ends from inside a handler");
}

TEST_F(CpuTest, HandlerThatThrowsGivesTheGateBack) {
  Arm(kCom1, 4, ThrowingHandler);
  machine::DisableInterrupts();
  Push({0x41});
  // The byte has been pending since Push, so the handler runs, and throws, inside
  // EnableInterrupts.
  EXPECT_THROW(machine::EnableInterrupts(), std::runtime_error);
  EXPECT_TRUE(machine::InterruptsEnabled());
  machine::DisableInterrupts();  // would deadlock on a gate left taken
  machine::EnableInterrupts();
  machine::SetVector(kIrq4Vector, Com1Handler);
  // The handler threw before its end of interrupt, so the test sends it. Until then the controller
  // holds IRQ 4 in service and would not deliver the next byte.
  Out(machine::pic::kCommandPort, machine::pic::kEndOfInterrupt);
  machine_.Sleep(10'000);
  Push({0x42});
  machine_.Sleep(10'000);
  EXPECT_EQ(Log().entries, Entries{"irq4 if=0"});
}

TEST(CurrentMachineTest, TheNewestMachineIsCurrentUntilDestroyed) {
  EXPECT_FALSE(machine::HaveCurrent());
  auto older = std::make_unique<machine::Machine>();
  EXPECT_EQ(&machine::Current(), older.get());
  {
    machine::Machine newer;
    EXPECT_EQ(&machine::Current(), &newer);
    // Destroyed out of order on purpose, which is why the older machine is on the heap. When the
    // newer one goes too, there is no machine to fall back on.
    older.reset();  // an older machine that goes leaves the newest current
    EXPECT_EQ(&machine::Current(), &newer);
  }
  EXPECT_FALSE(machine::HaveCurrent());
}

}  // namespace
}  // namespace zq5_test
