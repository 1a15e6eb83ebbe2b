-- An art fetcher: walks a board's menu and keeps each screen it shows as
-- an ANSI file (art-01.ans, the screen's characters and colours) and a
-- picture (art-01.png), in the working directory.
--
--   zq5-term --headless --script=art_fetcher.lua --com1=telnet:bbs.example.org 2400 1
--
-- MENU is the text of the board's menu, KEYS the menu's keys for the
-- screens to keep; after each screen, Enter goes back to the menu and
-- GOODBYE ends the call.

local MENU = "Main menu"
local KEYS = {"1", "2", "3"}
local GOODBYE = "G"
local WAIT_S = 30
local QUIET_S = 1  -- a screen is drawn once the board has been quiet this long

if not zq5.expect(MENU, WAIT_S) then zq5.exit(1) end
for number, key in ipairs(KEYS) do
  zq5.send(key)
  zq5.quiet(QUIET_S, WAIT_S)
  local name = string.format("art-%02d", number)
  assert(zq5.screenshot(name .. ".ans"))
  assert(zq5.screenshot(name .. ".png"))
  zq5.log("art_fetcher.lua: kept " .. name)
  zq5.send("\r")
  if not zq5.expect(MENU, WAIT_S) then zq5.exit(1) end
end
zq5.send(GOODBYE)
zq5.exit(0)
