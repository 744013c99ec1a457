-- SPDX-License-Identifier: AGPL-3.0-or-later
-- Creates a session with one stereo track that holds the plug-in, sets its parameters and
-- saves it. The track's input is left unconnected and both panners are bypassed, so the
-- master bus carries exactly what the plug-in puts out.
-- Arguments: SESSION_DIR SNAPSHOT SAMPLE_RATE PLUGIN_TYPE PLUGIN_ID [LABEL=HOST_VALUE ...]
io.stdout:setvbuf("no")

local function fail(message)
	print("make_session: " .. message)
	os.exit(1)
end

local dir, snapshot, rate, plugin_type, plugin_id = arg[1], arg[2], tonumber(arg[3]), arg[4], arg[5]
if not plugin_id or not rate then fail("usage: SESSION_DIR SNAPSHOT SAMPLE_RATE PLUGIN_TYPE PLUGIN_ID [LABEL=VALUE ...]") end
if not ARDOUR.PluginType[plugin_type] then fail("unknown plug-in type " .. plugin_type) end

AudioEngine:set_backend("None (Dummy)", "", "")
if not create_session(dir, snapshot, rate) then fail("cannot create a session in " .. dir) end

local tracks = Session:new_audio_track(2, 2, nil, 1, "input", ARDOUR.PresentationInfo.max_order,
	ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
track:input():disconnect_all(nil)

local insert = ARDOUR.LuaAPI.new_plugin(Session, plugin_id, ARDOUR.PluginType[plugin_type], "")
if insert:isnil() then fail("Ardour does not know the plug-in " .. plugin_id .. " (" .. plugin_type .. ")") end
if track:add_processor_by_index(insert, 0, nil, true) ~= 0 then fail("cannot add the plug-in to the track") end

-- The Lua API numbers parameters among the plug-in's control ports.
local plugin = insert:to_insert():plugin(0)
local function parameter_index(label)
	local n = 0
	for j = 0, plugin:parameter_count() - 1 do
		if plugin:parameter_is_control(j) then
			if plugin:parameter_is_input(j) and plugin:parameter_label(j) == label then
				return n
			end
			n = n + 1
		end
	end
end

for i = 6, #arg do
	local label, value = arg[i]:match("^(.-)=(.*)$")
	local index = label and parameter_index(label)
	if not index then fail("the plug-in has no parameter '" .. tostring(label) .. "'") end
	if not ARDOUR.LuaAPI.set_processor_param(insert, index, tonumber(value)) then
		fail("cannot set " .. label .. " to " .. value)
	end
end

for route in Session:get_routes():iter() do
	route:panner_shell():set_bypassed(true)
end

Session:save_state("", false, false, false, false, false)
close_session()
