// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <public.sdk/source/vst/hosting/module.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::host
{

// What a host learns of a plug-in's programs: the edit controller's unit interface, asked
// once the component and the controller are connected to each other as hosts connect them.
struct ProgramList
{
    std::int32_t id = 0;
    std::string name;
    std::vector<std::string> programNames;
};

struct ProgramListsInfo
{
    bool hasUnitInfo = false;
    std::int32_t rootUnitProgramListId = -1; // -1: the root unit names no program list
    std::vector<ProgramList> lists;
};

// Returns false with a readable reason when the factory's classes cannot be created.
bool readProgramLists(const VST3::Hosting::PluginFactory& factory, ProgramListsInfo& info, std::string& error);

} // namespace quillon::host
