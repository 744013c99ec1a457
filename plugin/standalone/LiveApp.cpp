// SPDX-License-Identifier: AGPL-3.0-or-later
// The live app's entry: its settings file, the audio setup it starts from, and its window.
#include "plugin/standalone/AudioSetupChoice.h"
#include "plugin/standalone/CommandLine.h"
#include "plugin/standalone/LiveWindow.h"
#include "plugin/standalone/SettingsFile.h"

#include <memory>

namespace quillon::live
{
namespace
{
JackClients listJackClients()
{
    std::unique_ptr<juce::AudioIODeviceType> jack(juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    // When no JACK device type can be made, no JACK clients are listed.
    if (jack == nullptr)
        return {};
    // The scan has to come first: the lists of names below are filled by it.
    jack->scanForDevices();
    // Inputs first (true), then outputs (false).
    return { jack->getDeviceNames(true), jack->getDeviceNames(false) };
}

// The settings file the framework's standalone programs use (~/.config/Quillon.settings),
// written whole after every change (SettingsFile), so that a crash loses nothing that was set.
juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quillon";
    options.filenameSuffix = ".settings";
    options.folderName = "~/.config";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

class LiveApp final : public juce::JUCEApplication
{
public:
    // The file at the options' default path is read once here, before initialise looks up the
    // saved audio setup.
    LiveApp() : settings(settingsOptions().getDefaultFile(), settingsOptions()) {}

    const juce::String getApplicationName() override { return "Quillon"; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    // Several copies may run at once, each with its own window.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        // The saved setup is settled before the window is made, because the framework's holder
        // inside the window reads "audioSetup" when it opens the device; an empty choice drops the
        // key, so it starts from the defaults.
        const auto saved = settings.getXmlValue("audioSetup");
        if (auto setup = chooseAudioSetup(saved.get(), listJackClients()))
            settings.setValue("audioSetup", setup.get());
        else
            settings.removeValue("audioSetup");
        window = std::make_unique<LiveWindow>(settings);
    }

    // The window's destructor writes the settings one last time.
    void shutdown() override { window = nullptr; }

    void systemRequestedQuit() override
    {
        if (window != nullptr)
            window->saveSettings();
        quit();
    }

private:
    SettingsFile settings;
    std::unique_ptr<LiveWindow> window;
};
} // namespace
} // namespace quillon::live

juce::JUCEApplicationBase* juce_CreateApplication() { return new quillon::live::LiveApp(); }

int main(int argc, char* argv[])
{
    // --help, --version and bad arguments are answered before any application object exists, so no
    // window opens.
    if (const auto status = quillon::live::answerCommandLine(argc, argv))
        return *status;
    // This main is the program's own, so the framework is told here which application to make.
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
