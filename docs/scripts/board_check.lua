-- A board check for sysops: calls, waits for the board's login banner for
-- at most WAIT_S seconds, keeps a picture of the screen in board.png and
-- exits 0; exits 1 when the banner does not come or the board hangs up.
-- (A board that cannot be called at all ends the run before the script
-- starts, with the program's own code.)
--
--   zq5-term --headless --script=board_check.lua --com1=telnet:bbs.example.org 2400 1
--
-- A hundred boards at once, each in a directory of its own for its picture:
--
--   xargs -P 100 -I{} sh -c 'mkdir -p {} && cd {} &&
--     zq5-term --headless --script=../board_check.lua --com1=telnet:{} 2400 1 \
--       </dev/null >/dev/null 2>&1; echo "{} $?"' < boards.txt

local BANNER = "Name:"
local WAIT_S = 20

local deadline = os.time() + WAIT_S
while os.time() <= deadline do
  if zq5.expect(BANNER, 1) then
    zq5.screenshot("board.png")
    zq5.exit(0)
  end
  if zq5.expect("NO CARRIER", 0) then break end
end
zq5.log("board_check.lua: no " .. BANNER .. " within " .. WAIT_S .. " seconds")
zq5.exit(1)
