// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A small LV2 host on lilv, as generic LV2 hosts are built: it loads the built Quillon.lv2 (and
// the factory preset bundle) and nothing else, runs one instance block by block, sends it patch
// messages on its control port and reads the parameter values it sends back. The host's input
// sequence and output buffer each end at a guarded page, so that the plug-in reading past a
// message or writing past its room faults at once.

#include "tests/lv2/GuardedBytes.h"

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon::lv2test
{

inline constexpr const char* pluginUri = "https://orvane-sound.example/plugins/quillon";

// "<plug-in>:gain": the LV2 parameter (patch:writable) of one of the plug-in's identifiers.
std::string parameterUri(const std::string& id);

// urid:map and urid:unmap over one table, as a host provides them to plug-ins and to lilv.
class UridMap
{
    // First, so that the URIDs below are mapped into a table that exists.
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris; // a deque keeps each string, and so each unmapped pointer, in place

public:
    UridMap();
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;

    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid) const;
    LV2_URID_Map* mapFeature() { return &mapData; }
    LV2_URID_Unmap* unmapFeature() { return &unmapData; }

    // The URIDs that the messages use.
    const LV2_URID atomBool, atomInt, atomFloat, atomString, atomUrid, atomObject, atomSequence, atomChunk;
    const LV2_URID patchGet, patchSet, patchSubject, patchProperty, patchValue;

private:
    LV2_URID_Map mapData;
    LV2_URID_Unmap unmapData;
};

// lilv's world with the built bundle and the built factory presets in it, and no other plug-in.
class BuiltBundle
{
public:
    BuiltBundle();
    ~BuiltBundle();
    BuiltBundle(const BuiltBundle&) = delete;
    BuiltBundle& operator=(const BuiltBundle&) = delete;

    LilvWorld* world() const { return lilvWorld; }
    const LilvPlugin* plugin() const { return lilvPlugin; }
    UridMap& urids() { return uridMap; }

    // The description's rdfs:range of a parameter, and an atom port's rsz:minimumSize.
    std::string declaredRange(const std::string& id) const;
    std::uint32_t declaredMinimumSize(const char* portSymbol) const;
    // The preset of that rdfs:label among those that apply to the plug-in, or an empty string.
    std::string presetUri(const std::string& label) const;

private:
    UridMap uridMap;
    LilvWorld* lilvWorld = nullptr;
    const LilvPlugin* lilvPlugin = nullptr;
};

// One value that the plug-in sent as a patch:Set: the parameter's identifier, the atom type of the
// value (a URID) and the value itself.
struct Announcement
{
    std::string id;
    LV2_URID type;
    double value;
};

// A message on the host's control port, written as one event of the input sequence.
using Message = std::function<void(LV2_Atom_Forge&, UridMap&)>;

// A patch:Get or patch:Set object around the properties that the function writes.
using Properties = std::function<void(LV2_Atom_Forge&, UridMap&)>;
Message patchGet(const Properties& properties);
Message patchSet(const Properties& properties);
void writeParameter(LV2_Atom_Forge& forge, UridMap& urids, const std::string& id); // patch:property <…:id>

Message getEvery();                    // patch:Get with neither subject nor property
Message getOne(const std::string& id); // patch:Get of one parameter
Message setFloat(const std::string& id, float value);
Message setInt(const std::string& id, std::int32_t value);
Message setBool(const std::string& id, bool value);
Message rawEvent(std::vector<std::uint8_t> bytes); // an event's atom, written as it stands

struct StateFree
{
    void operator()(LilvState* state) const { lilv_state_free(state); }
};
using State = std::unique_ptr<LilvState, StateFree>;

// One instance of the plug-in at 48 kHz, stereo, as a host runs it.
class PluginInstance
{
public:
    // The output port gets the room its description asks for, or `outputRoom` bytes when given.
    explicit PluginInstance(BuiltBundle& bundle, std::uint32_t outputRoom = 0);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    // Runs one block with these messages in it, and returns the values the plug-in sent back.
    std::vector<Announcement> run(const std::vector<Message>& messages = {});

    State save();
    void restore(const LilvState& state);

private:
    static constexpr std::uint32_t blockSize = 256;

    std::vector<Announcement> readOutput() const;
    const LV2_Feature* const* features() const { return featureList.data(); }

    BuiltBundle& bundle;
    std::vector<std::int32_t> blockLengths;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> featureList;
    std::vector<std::vector<float>> audio;
    std::map<std::string, float> controls; // the control input ports and the latency output
    GuardedBytes output;
    std::unique_ptr<GuardedBytes> input;
    LilvInstance* instance = nullptr;
};

} // namespace quillon::lv2test
