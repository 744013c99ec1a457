#pragma once

#include <pluginterfaces/base/ipluginbase.h>

#include <memory>
#include <string>

namespace quillon::host
{

// A VST3 bundle's binary, loaded and entered as a host does, and left again when destroyed.
class Vst3Module
{
public:
    // Nothing, with a readable reason, when the bundle's binary cannot be loaded and entered.
    static std::unique_ptr<Vst3Module> open(const std::string& bundlePath, std::string& error);
    ~Vst3Module();
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    // The module's factory, owned by the caller (release it), or nullptr.
    Steinberg::IPluginFactory* factory() const;

private:
    Vst3Module() = default;

    void* handle = nullptr;
    bool (*exitModule)() = nullptr;
    Steinberg::IPluginFactory* (*getFactory)() = nullptr;
};

// The shared object inside a bundle: <bundle>/Contents/x86_64-linux/<name>.so
std::string bundleBinaryPath(const std::string& bundlePath);

} // namespace quillon::host
