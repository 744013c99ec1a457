#include "tools/hostkit/ProgramLists.h"
#include "tools/hostkit/Vst3Module.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <cstring>

namespace quillon::host
{
namespace
{
using namespace Steinberg;

// Releases an interface on every path out.
template <typename Interface>
struct Owned
{
    Interface* pointer = nullptr;
    ~Owned()
    {
        if (pointer != nullptr)
            pointer->release();
    }
    Interface* operator->() const { return pointer; }
    void** out() { return reinterpret_cast<void**>(&pointer); }
};

std::string narrow(const Vst::String128 text)
{
    std::string result;
    for (int i = 0; i < 128 && text[i] != 0; ++i)
        result += text[i] < 128 ? static_cast<char>(text[i]) : '?';
    return result;
}

// The class id of the factory's first class in `category`.
bool findClass(IPluginFactory& factory, const char* category, TUID cid)
{
    for (int32 i = 0; i < factory.countClasses(); ++i)
    {
        PClassInfo info {};
        if (factory.getClassInfo(i, &info) == kResultOk && std::strcmp(info.category, category) == 0)
        {
            std::memcpy(cid, info.cid, sizeof(TUID));
            return true;
        }
    }
    return false;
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
        list.name = narrow(listInfo.name);
        for (int32 p = 0; p < listInfo.programCount; ++p)
        {
            Vst::String128 name {};
            units.getProgramName(listInfo.id, p, name);
            list.programNames.push_back(narrow(name));
        }
        info.lists.push_back(list);
    }
}
} // namespace

bool readProgramLists(const std::string& bundlePath, ProgramListsInfo& info, std::string& error)
{
    const auto module = Vst3Module::open(bundlePath, error);
    if (module == nullptr)
        return false;
    Owned<IPluginFactory> factory { module->factory() };
    TUID componentId {}, controllerId {};
    if (factory.pointer == nullptr || !findClass(*factory.pointer, kVstAudioEffectClass, componentId)
        || !findClass(*factory.pointer, kVstComponentControllerClass, controllerId))
    {
        error = "the factory lacks an audio component or an edit controller";
        return false;
    }

    Owned<Vst::IComponent> component;
    Owned<Vst::IEditController> controller;
    if (factory->createInstance(componentId, Vst::IComponent_iid, component.out()) != kResultOk
        || factory->createInstance(controllerId, Vst::IEditController_iid, controller.out()) != kResultOk)
    {
        error = "the component or the edit controller could not be created";
        return false;
    }
    component->initialize(nullptr);
    controller->initialize(nullptr);

    Owned<Vst::IConnectionPoint> componentPoint, controllerPoint;
    component->queryInterface(Vst::IConnectionPoint_iid, componentPoint.out());
    controller->queryInterface(Vst::IConnectionPoint_iid, controllerPoint.out());
    if (componentPoint.pointer != nullptr && controllerPoint.pointer != nullptr)
    {
        componentPoint->connect(controllerPoint.pointer);
        controllerPoint->connect(componentPoint.pointer);
    }

    Owned<Vst::IUnitInfo> units;
    info = {};
    info.hasUnitInfo = controller->queryInterface(Vst::IUnitInfo_iid, units.out()) == kResultOk;
    if (info.hasUnitInfo)
        readLists(*units.pointer, info);

    if (componentPoint.pointer != nullptr && controllerPoint.pointer != nullptr)
    {
        componentPoint->disconnect(controllerPoint.pointer);
        controllerPoint->disconnect(componentPoint.pointer);
    }
    controller->terminate();
    component->terminate();
    return true;
}

} // namespace quillon::host
