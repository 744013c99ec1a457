/*
 * Loads a VST3 bundle's Linux x86-64 shared object, resolves its entry, exit and factory symbols,
 * and calls ModuleEntry; the destructor calls ModuleExit and then unloads the library. Only open
 * builds an instance, and it hands one back only once every symbol resolved and ModuleEntry
 * succeeded, so factory() always has a function pointer to call.
 */
#include "tools/hostkit/Vst3Module.h"

#include <dlfcn.h>

#include <filesystem>

namespace quillon::host
{

std::string bundleBinaryPath(const std::string& bundlePath)
{
    const std::filesystem::path bundle(bundlePath);
    // For "/p/Foo.vst3" this gives "/p/Foo.vst3/Contents/x86_64-linux/Foo.so": stem() drops the
    // bundle's extension.
    return (bundle / "Contents" / "x86_64-linux" / bundle.stem()).string() + ".so";
}

std::unique_ptr<Vst3Module> Vst3Module::open(const std::string& bundlePath, std::string& error)
{
    const auto binary = bundleBinaryPath(bundlePath);
    if (!std::filesystem::is_regular_file(binary))
    {
        error = "no plug-in binary at " + binary;
        return nullptr;
    }

    std::unique_ptr<Vst3Module> module(new Vst3Module);
    // RTLD_NOW makes an unresolved symbol fail here rather than on its first call.
    module->handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr)
    {
        error = std::string("cannot load ") + binary + ": " + dlerror();
        return nullptr;
    }

    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module->handle, "ModuleEntry"));
    auto exit = reinterpret_cast<bool (*)()>(dlsym(module->handle, "ModuleExit"));
    module->getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()>(dlsym(module->handle, "GetPluginFactory"));
    if (entry == nullptr || exit == nullptr || module->getFactory == nullptr)
    {
        error = binary + " does not export the VST3 entry points";
        return nullptr;
    }
    if (!entry(module->handle))
    {
        error = "ModuleEntry failed for " + binary;
        return nullptr;
    }
    // Set only after ModuleEntry succeeds, so an early return above only closes the library, and
    // ModuleExit runs only for a module that was entered.
    module->exitModule = exit;
    return module;
}

Vst3Module::~Vst3Module()
{
    if (exitModule != nullptr)
        exitModule();
    if (handle != nullptr)
        dlclose(handle);
}

Steinberg::IPluginFactory* Vst3Module::factory() const { return getFactory(); }

} // namespace quillon::host
