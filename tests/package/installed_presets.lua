-- SPDX-License-Identifier: AGPL-3.0-or-later
-- Puts Quillon on a track in each format, as installed, and says where Ardour loaded it from
-- ("loaded FORMAT PATH") and whether the instance offers each factory preset named
-- ("preset FORMAT NAME true|false"). A format that Ardour does not know yet is reported as
-- "unknown FORMAT": a VST3 plug-in is known once Ardour's scanner has scanned it.
-- Arguments: SESSION_DIR VST3_NAME LV2_URI PRESET_NAME...
io.stdout:setvbuf("no")

AudioEngine:set_backend("None (Dummy)", "", "")
if not create_session(arg[1], "installed", 48000) then
	print("installed_presets: cannot create a session in " .. arg[1])
	os.exit(1)
end

local track = Session:new_audio_track(2, 2, nil, 1, "installed", ARDOUR.PresentationInfo.max_order,
	ARDOUR.TrackMode.Normal, true):front()
for _, format in ipairs({ { "VST3", arg[2] }, { "LV2", arg[3] } }) do
	local insert = ARDOUR.LuaAPI.new_plugin(Session, format[2], ARDOUR.PluginType[format[1]], "")
	if insert:isnil() or track:add_processor_by_index(insert, 0, nil, true) ~= 0 then
		print("unknown " .. format[1])
	else
		local plugin = insert:to_insert():plugin(0)
		print("loaded " .. format[1] .. " " .. plugin:get_info().path)
		for i = 4, #arg do
			print("preset " .. format[1] .. " " .. arg[i] .. " " .. tostring(plugin:preset_by_label(arg[i]) ~= nil))
		end
	end
end
close_session()
