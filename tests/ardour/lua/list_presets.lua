-- SPDX-License-Identifier: AGPL-3.0-or-later
-- Lists the presets that Ardour offers for the plug-in in its preset menu, per format, as
-- "preset FORMAT LABEL", and loads each LV2 one into an instance on a track as
-- "loaded LV2 LABEL true|false". (Loading a VST3 preset waits for a GUI thread that a headless
-- ardour7-lua does not run.)
-- Arguments: SESSION_DIR VST3_ID LV2_URI
io.stdout:setvbuf("no")

AudioEngine:set_backend("None (Dummy)", "", "")
-- Ardour knows its plug-ins once a session is open.
if not create_session(arg[1], "presets", 48000) then
	print("list_presets: cannot create a session in " .. arg[1])
	os.exit(1)
end

for _, format in ipairs({ { "VST3", arg[2] }, { "LV2", arg[3] } }) do
	local info = ARDOUR.LuaAPI.new_plugin_info(format[2], ARDOUR.PluginType[format[1]])
	if info:isnil() then
		print("list_presets: Ardour does not know the plug-in " .. format[2] .. " (" .. format[1] .. ")")
		os.exit(1)
	end
	for preset in info:get_presets(false):iter() do
		print("preset " .. format[1] .. " " .. preset.label)
	end
end

local track = Session:new_audio_track(2, 2, nil, 1, "presets", ARDOUR.PresentationInfo.max_order,
	ARDOUR.TrackMode.Normal, true):front()
local insert = ARDOUR.LuaAPI.new_plugin(Session, arg[3], ARDOUR.PluginType.LV2, "")
if insert:isnil() or track:add_processor_by_index(insert, 0, nil, true) ~= 0 then
	print("list_presets: cannot put the LV2 plug-in on a track")
	os.exit(1)
end
local plugin = insert:to_insert():plugin(0)
for preset in plugin:get_info():get_presets(false):iter() do
	print("loaded LV2 " .. preset.label .. " " .. tostring(plugin:load_preset(preset)))
end
close_session()
