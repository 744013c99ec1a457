#include "tools/hostkit/FactoryInfo.h"
#include "tools/hostkit/Vst3Module.h"

#include <cstdio>

namespace quillon::host
{
namespace
{
std::string copyText(const char* text, std::size_t capacity)
{
    std::size_t n = 0;
    while (n < capacity && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

} // namespace

std::string formatClassId(const std::array<std::uint8_t, 16>& cid)
{
    std::string text;
    char byte[3];
    for (auto b : cid)
    {
        std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(b));
        text += byte;
    }
    return text;
}

bool readFactoryInfo(const std::string& bundlePath, FactoryInfo& info, std::string& error)
{
    const auto module = Vst3Module::open(bundlePath, error);
    if (module == nullptr)
        return false;

    Steinberg::IPluginFactory* factory = module->factory();
    if (factory == nullptr)
    {
        error = "GetPluginFactory returned nothing";
        return false;
    }

    Steinberg::PFactoryInfo factoryInfo {};
    factory->getFactoryInfo(&factoryInfo);
    info.vendor = copyText(factoryInfo.vendor, sizeof factoryInfo.vendor);
    info.url = copyText(factoryInfo.url, sizeof factoryInfo.url);
    info.email = copyText(factoryInfo.email, sizeof factoryInfo.email);
    info.flags = factoryInfo.flags;

    Steinberg::IPluginFactory2* factory2 = nullptr;
    factory->queryInterface(Steinberg::IPluginFactory2_iid, reinterpret_cast<void**>(&factory2));

    info.classes.clear();
    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
    {
        ClassInfo c;
        if (factory2 != nullptr)
        {
            Steinberg::PClassInfo2 ci {};
            factory2->getClassInfo2(i, &ci);
            std::copy(std::begin(ci.cid), std::end(ci.cid), c.cid.begin());
            c.category = copyText(ci.category, sizeof ci.category);
            c.name = copyText(ci.name, sizeof ci.name);
            c.subCategories = copyText(ci.subCategories, sizeof ci.subCategories);
            c.vendor = copyText(ci.vendor, sizeof ci.vendor);
            c.version = copyText(ci.version, sizeof ci.version);
            c.sdkVersion = copyText(ci.sdkVersion, sizeof ci.sdkVersion);
            c.cardinality = ci.cardinality;
            c.classFlags = ci.classFlags;
        }
        else
        {
            Steinberg::PClassInfo ci {};
            factory->getClassInfo(i, &ci);
            std::copy(std::begin(ci.cid), std::end(ci.cid), c.cid.begin());
            c.category = copyText(ci.category, sizeof ci.category);
            c.name = copyText(ci.name, sizeof ci.name);
            c.cardinality = ci.cardinality;
        }
        info.classes.push_back(c);
    }

    if (factory2 != nullptr)
        factory2->release();
    factory->release();
    return true;
}

} // namespace quillon::host
