// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/ProgramLists.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <public.sdk/source/vst/utility/stringconvert.h>

namespace quillon::host
{
namespace
{
using namespace Steinberg;

// The class of the factory's first class in `category`.
const VST3::Hosting::ClassInfo* findClass(const VST3::Hosting::PluginFactory::ClassInfos& classes, const char* category)
{
    for (const auto& c : classes)
        if (c.category() == category)
            return &c;
    return nullptr;
}

void readLists(Vst::IUnitInfo& units, ProgramListsInfo& info)
{
    Vst::UnitInfo root {};
    if (units.getUnitInfo(0, root) == kResultOk)
        info.rootUnitProgramListId = root.programListId;
    for (int32 l = 0; l < units.getProgramListCount(); ++l)
    {
        Vst::ProgramListInfo listInfo {};
        if (units.getProgramListInfo(l, listInfo) != kResultOk)
            continue;
        ProgramList list;
        list.id = listInfo.id;
        list.name = Vst::StringConvert::convert(listInfo.name);
        for (int32 p = 0; p < listInfo.programCount; ++p)
        {
            Vst::String128 name {};
            units.getProgramName(listInfo.id, p, name);
            list.programNames.push_back(Vst::StringConvert::convert(name));
        }
        info.lists.push_back(list);
    }
}
} // namespace

bool readProgramLists(const VST3::Hosting::PluginFactory& factory, ProgramListsInfo& info, std::string& error)
{
    const auto classes = factory.classInfos();
    const auto* componentClass = findClass(classes, kVstAudioEffectClass);
    const auto* controllerClass = findClass(classes, kVstComponentControllerClass);
    if (componentClass == nullptr || controllerClass == nullptr)
    {
        error = "the factory lacks an audio component or an edit controller";
        return false;
    }

    const auto component = factory.createInstance<Vst::IComponent>(componentClass->ID());
    const auto controller = factory.createInstance<Vst::IEditController>(controllerClass->ID());
    if (component == nullptr || controller == nullptr)
    {
        error = "the component or the edit controller could not be created";
        return false;
    }
    component->initialize(nullptr);
    controller->initialize(nullptr);

    FUnknownPtr<Vst::IConnectionPoint> componentPoint(component);
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller);
    const bool connected = componentPoint != nullptr && controllerPoint != nullptr;
    if (connected)
    {
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
    }

    info = {};
    if (FUnknownPtr<Vst::IUnitInfo> units(controller); units != nullptr)
    {
        info.hasUnitInfo = true;
        readLists(*units, info);
    }

    if (connected)
    {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    controller->terminate();
    component->terminate();
    return true;
}

} // namespace quillon::host
