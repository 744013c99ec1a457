-- SPDX-License-Identifier: AGPL-3.0-or-later
-- Opens a saved session and prints every input parameter of the track's first plug-in as
-- "parameter LABEL=HOST_VALUE", the value as the plug-in reports it after the restore. With
-- "save" it then saves the session again: Ardour asks each plug-in for its state anew and
-- keeps that in place of the state it loaded when the two differ.
-- Arguments: SESSION_DIR SNAPSHOT [save]
io.stdout:setvbuf("no")

AudioEngine:set_backend("None (Dummy)", "", "")
if not load_session(arg[1], arg[2]) then
	print("reopen_session: cannot open " .. arg[1])
	os.exit(1)
end

for track in Session:get_tracks():iter() do
	local insert = track:nth_plugin(0)
	if not insert:isnil() then
		local plugin = insert:to_insert():plugin(0)
		local n = 0 -- the Lua API numbers parameters among the control ports
		for j = 0, plugin:parameter_count() - 1 do
			if plugin:parameter_is_control(j) then
				if plugin:parameter_is_input(j) then
					local value = ARDOUR.LuaAPI.get_processor_param(insert, n, true)
					print(string.format("parameter %s=%.9g", plugin:parameter_label(j), value))
				end
				n = n + 1
			end
		end
	end
end
if arg[3] == "save" then
	Session:save_state("", false, false, false, false, false)
	print("reopen_session: saved")
end
close_session()
