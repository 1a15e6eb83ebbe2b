-- A login: waits for the board's name prompt, types the name, waits for
-- the password prompt and types the password kept in the secrets file,
-- then leaves the call to you (or, headless, ends the run with exit 0).
--
--   zq5-term --script=login.lua --com1=telnet:bbs.example.org 2400 1
--
-- The password is the line "board = ..." of $XDG_CONFIG_HOME/zq5term/secrets
-- (~/.config/zq5term/secrets), a file that only you may read (chmod 600).
-- It goes to the board and nowhere else: not to the capture, the log or an
-- error message. Change NAME to the name you call as.

local NAME = "CALLER"
local WAIT_S = 30

if not zq5.expect("Name:", WAIT_S) then
  zq5.log("login.lua: the board never asked for a name")
  zq5.exit(1)
end
zq5.send(NAME .. "\r")
if not zq5.expect("Password:", WAIT_S) then
  zq5.log("login.lua: the board never asked for the password")
  zq5.exit(1)
end
zq5.send(zq5.secret("board") .. "\r")
zq5.log("login.lua: logged in as " .. NAME)
