// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/lv2/LilvHost.h"

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quillon::lv2test
{
namespace
{
// The build hands the test its bundles as paths relative to the program's own folder.
std::string builtFolderUri(const char* pathFromProgram)
{
    // Reads the program's real path through /proc, so this lookup works only on Linux.
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    // weakly_canonical resolves the ".." steps even where the end of the path does not exist yet.
    const auto folder = std::filesystem::weakly_canonical(program.parent_path() / pathFromProgram);
    // The trailing slash makes the URI name a folder.
    return "file://" + folder.string() + "/";
}

// The deleter lets Node own nodes that lilv hands back for the caller to free, such as the results
// of lilv_world_get.
struct NodeFree
{
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeFree>;

// The control ports, by symbol, and the values a host gives them: running, not bypassed.
const std::map<std::string, float> controlPorts { { "latency", 0.0f }, { "freeWheeling", 0.0f }, { "enabled", 1.0f } };

// What lilv's state functions hand back to the host: its control ports' values.
struct PortValues
{
    // A reference to the instance's own map, so values read and written here are the very floats
    // connected to the control ports.
    std::map<std::string, float>& controls;
    LV2_URID floatType;
};

// Hands lilv a pointer into the map for a known control port. For any other symbol it returns
// nullptr.
const void* portValue(const char* symbol, void* user, std::uint32_t* size, std::uint32_t* type)
{
    auto& ports = *static_cast<PortValues*>(user);
    const auto it = ports.controls.find(symbol);
    if (it == ports.controls.end())
        return nullptr;
    *size = sizeof(float);
    *type = ports.floatType;
    return &it->second;
}

// Writes a value only for a known port, and only if the value is exactly one atom:Float. Anything
// else is dropped.
void setPortValue(const char* symbol, void* user, const void* value, std::uint32_t size, std::uint32_t type)
{
    auto& ports = *static_cast<PortValues*>(user);
    const auto it = ports.controls.find(symbol);
    if (it != ports.controls.end() && size == sizeof(float) && type == ports.floatType)
        std::memcpy(&it->second, value, sizeof(float));
}
} // namespace

// For example, id "gain" gives "<pluginUri>:gain". readOutput strips the same prefix off again.
std::string parameterUri(const std::string& id) { return std::string(pluginUri) + ":" + id; }

// The handle of both features is `this`, so the plug-in's map and unmap calls reach this very
// object through the captureless lambdas.
UridMap::UridMap()
    : atomBool(map(LV2_ATOM__Bool)),
      atomInt(map(LV2_ATOM__Int)),
      atomFloat(map(LV2_ATOM__Float)),
      atomString(map(LV2_ATOM__String)),
      atomUrid(map(LV2_ATOM__URID)),
      atomObject(map(LV2_ATOM__Object)),
      atomSequence(map(LV2_ATOM__Sequence)),
      atomChunk(map(LV2_ATOM__Chunk)),
      patchGet(map(LV2_PATCH__Get)),
      patchSet(map(LV2_PATCH__Set)),
      patchSubject(map(LV2_PATCH__subject)),
      patchProperty(map(LV2_PATCH__property)),
      patchValue(map(LV2_PATCH__value)),
      mapData { this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); } },
      unmapData { this, [](LV2_URID_Unmap_Handle h, LV2_URID u) { return static_cast<UridMap*>(h)->unmap(u); } }
{}

LV2_URID UridMap::map(const char* uri)
{
    // Numbers are given in order of first use, starting at 1, so 0 is never handed out. The first
    // URI gets 1, a second gets 2, and a repeated URI gets its old number because try_emplace
    // leaves an existing entry alone.
    const auto [it, added] = ids.try_emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
    if (added)
        uris.emplace_back(uri);
    return it->second;
}

const char* UridMap::unmap(LV2_URID urid) const
{
    // Answers nullptr for 0 and for any number not yet given out.
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}

BuiltBundle::BuiltBundle() : lilvWorld(lilv_world_new())
{
    // Loads the plug-in's own bundle and the factory presets' bundle into one world, so presets
    // can be found as resources related to the plug-in.
    for (const auto& folder : { builtFolderUri(QUILLON_BUILT_LV2_BUNDLE),
                                builtFolderUri(QUILLON_BUILT_PRESETS "/lv2/Quillon-Factory-Presets.lv2") })
    {
        const Node bundleNode(lilv_new_uri(lilvWorld, folder.c_str()));
        lilv_world_load_bundle(lilvWorld, bundleNode.get());
    }
    const Node uri(lilv_new_uri(lilvWorld, pluginUri));
    lilvPlugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(lilvWorld), uri.get());
    if (lilvPlugin == nullptr)
    {
        // The destructor does not run when a constructor throws, so the world is freed here by
        // hand.
        lilv_world_free(lilvWorld);
        throw std::runtime_error("the built bundle holds no plug-in <" + std::string(pluginUri) + ">");
    }
}

BuiltBundle::~BuiltBundle() { lilv_world_free(lilvWorld); }

std::string BuiltBundle::declaredRange(const std::string& id) const
{
    // Returns the rdfs:range declared for the parameter, or an empty string when none is declared.
    const Node parameter(lilv_new_uri(lilvWorld, parameterUri(id).c_str()));
    const Node rangeKey(lilv_new_uri(lilvWorld, "http://www.w3.org/2000/01/rdf-schema#range"));
    const Node range(lilv_world_get(lilvWorld, parameter.get(), rangeKey.get(), nullptr));
    return range != nullptr ? lilv_node_as_uri(range.get()) : "";
}

// Returns the port's resize-port:minimumSize. It returns 0 for an unknown symbol, for no value and
// for more than one value, and PluginInstance then takes that 0 as the size of its output room.
std::uint32_t BuiltBundle::declaredMinimumSize(const char* portSymbol) const
{
    const Node symbol(lilv_new_string(lilvWorld, portSymbol));
    const Node key(lilv_new_uri(lilvWorld, LV2_RESIZE_PORT__minimumSize));
    const auto* port = lilv_plugin_get_port_by_symbol(lilvPlugin, symbol.get());
    if (port == nullptr)
        return 0;
    LilvNodes* sizes = lilv_port_get_value(lilvPlugin, port, key.get());
    const auto size =
        sizes != nullptr && lilv_nodes_size(sizes) == 1 ? lilv_node_as_int(lilv_nodes_get_first(sizes)) : 0;
    lilv_nodes_free(sizes);
    return static_cast<std::uint32_t>(size);
}

std::string BuiltBundle::presetUri(const std::string& label) const
{
    const Node presetClass(lilv_new_uri(lilvWorld, LV2_PRESETS__Preset));
    const Node labelKey(lilv_new_uri(lilvWorld, "http://www.w3.org/2000/01/rdf-schema#label"));
    std::string found;
    LilvNodes* presets = lilv_plugin_get_related(lilvPlugin, presetClass.get());
    LILV_FOREACH(nodes, i, presets)
    {
        const auto* preset = lilv_nodes_get(presets, i);
        // Loads the preset's own data, so that its label is in the world before the lookup.
        lilv_world_load_resource(lilvWorld, preset);
        const Node name(lilv_world_get(lilvWorld, preset, labelKey.get(), nullptr));
        // Every preset is visited, so when two share a label the last one found wins. No match
        // leaves an empty string.
        if (name != nullptr && label == lilv_node_as_string(name.get()))
            found = lilv_node_as_uri(preset);
    }
    lilv_nodes_free(presets);
    return found;
}

namespace
{
// The member pointer lets patch:Get and patch:Set share one body. A null `properties` gives an
// object with no property at all.
Message patch(const LV2_URID UridMap::*type, const Properties& properties)
{
    return [type, properties](LV2_Atom_Forge& forge, UridMap& urids)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object(&forge, &object, 0, urids.*type);
        if (properties)
            properties(forge, urids);
        lv2_atom_forge_pop(&forge, &object);
    };
}

// Forges a patch:Set as the parameter's property, then the patch:value key, then whatever atom
// `value` writes.
Message setValue(const std::string& id, std::function<void(LV2_Atom_Forge&)> value)
{
    return patchSet(
        [id, value](LV2_Atom_Forge& forge, UridMap& urids)
        {
            writeParameter(forge, urids, id);
            lv2_atom_forge_key(&forge, urids.patchValue);
            value(forge);
        });
}
} // namespace

Message patchGet(const Properties& properties) { return patch(&UridMap::patchGet, properties); }

Message patchSet(const Properties& properties) { return patch(&UridMap::patchSet, properties); }

void writeParameter(LV2_Atom_Forge& forge, UridMap& urids, const std::string& id)
{
    // Maps the parameter's URI through the host's map, so a parameter the plug-in has not
    // announced still gets a number here.
    lv2_atom_forge_key(&forge, urids.patchProperty);
    lv2_atom_forge_urid(&forge, urids.map(parameterUri(id).c_str()));
}

// A patch:Get object with no property.
Message getEvery() { return patchGet(nullptr); }

Message getOne(const std::string& id)
{
    return patchGet([id](LV2_Atom_Forge& forge, UridMap& urids) { writeParameter(forge, urids, id); });
}

Message setFloat(const std::string& id, float value)
{
    return setValue(id, [value](LV2_Atom_Forge& forge) { lv2_atom_forge_float(&forge, value); });
}

Message setInt(const std::string& id, std::int32_t value)
{
    return setValue(id, [value](LV2_Atom_Forge& forge) { lv2_atom_forge_int(&forge, value); });
}

Message setBool(const std::string& id, bool value)
{
    return setValue(id, [value](LV2_Atom_Forge& forge) { lv2_atom_forge_bool(&forge, value); });
}

// Writes the bytes exactly as given, then pads them to LV2's 8-byte boundary, so tests can send
// events the forge itself would never build.
Message rawEvent(std::vector<std::uint8_t> bytes)
{
    return [bytes](LV2_Atom_Forge& forge, UridMap&)
    {
        lv2_atom_forge_raw(&forge, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        lv2_atom_forge_pad(&forge, static_cast<std::uint32_t>(bytes.size()));
    };
}

// Both block lengths are blockSize, so every run is one block of fixed length. Passing 0 for
// outputRoom takes the "out" port's declared minimum size.
PluginInstance::PluginInstance(BuiltBundle& bundleIn, std::uint32_t outputRoom)
    : bundle(bundleIn),
      blockLengths { blockSize, blockSize },
      audio(4, std::vector<float>(blockSize, 0.0f)),
      controls(controlPorts),
      output(outputRoom != 0 ? outputRoom : bundle.declaredMinimumSize("out"))
{
    auto& urids = bundle.urids();
    const auto intType = urids.atomInt;
    // The option list ends with an all-zero entry, and both length entries point into
    // blockLengths.
    options = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), intType,
          &blockLengths[0] },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t), intType,
          &blockLengths[1] },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    featureStorage = { { LV2_URID__map, urids.mapFeature() },
                       { LV2_URID__unmap, urids.unmapFeature() },
                       { LV2_OPTIONS__options, options.data() },
                       { LV2_BUF_SIZE__boundedBlockLength, nullptr } };
    // The feature list points into featureStorage and ends with nullptr, so featureStorage must
    // not be resized after this.
    for (const auto& feature : featureStorage)
        featureList.push_back(&feature);
    featureList.push_back(nullptr);

    instance = lilv_plugin_instantiate(bundle.plugin(), 48000.0, features());
    if (instance == nullptr)
        throw std::runtime_error("the plug-in refused to instantiate");

    // The first two buffers in `audio` are the inputs and the last two the outputs, in this order.
    const char* audioPorts[] = { "audio_in_1", "audio_in_2", "audio_out_1", "audio_out_2" };
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Node symbol(lilv_new_string(bundle.world(), audioPorts[i]));
        const auto* port = lilv_plugin_get_port_by_symbol(bundle.plugin(), symbol.get());
        lilv_instance_connect_port(instance, lilv_port_get_index(bundle.plugin(), port), audio[i].data());
    }
    // std::map nodes keep their addresses while the map's structure is left alone, so the pointers
    // handed to the ports stay valid.
    for (auto& [name, value] : controls)
    {
        const Node symbol(lilv_new_string(bundle.world(), name.c_str()));
        const auto* port = lilv_plugin_get_port_by_symbol(bundle.plugin(), symbol.get());
        lilv_instance_connect_port(instance, lilv_port_get_index(bundle.plugin(), port), &value);
    }
    lilv_instance_activate(instance);
}

PluginInstance::~PluginInstance()
{
    // Deactivates before freeing, the order LV2 asks of a host.
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
}

std::vector<Announcement> PluginInstance::run(const std::vector<Message>& messages)
{
    auto& urids = bundle.urids();
    // All messages of one run are forged into this 64 KiB scratch buffer.
    std::vector<std::uint8_t> scratch(65536);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, urids.mapFeature());
    lv2_atom_forge_set_buffer(&forge, scratch.data(), scratch.size());
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    for (const auto& message : messages)
    {
        // Every event is stamped at frame 0, so all messages arrive at the start of the block.
        lv2_atom_forge_frame_time(&forge, 0);
        message(forge, urids);
    }
    lv2_atom_forge_pop(&forge, &sequence);

    // The plug-in gets exactly the sequence, so that nothing it may read lies behind it.
    const auto* written = reinterpret_cast<const LV2_Atom*>(scratch.data());
    // The input is sized to the forged sequence's header plus its body. The forge pads every
    // event, so the size is a multiple of 8, as GuardedBytes requires; an empty sequence takes 16
    // bytes.
    input = std::make_unique<GuardedBytes>(sizeof(LV2_Atom) + written->size);
    std::memcpy(input->get(), scratch.data(), input->size());

    auto* out = reinterpret_cast<LV2_Atom*>(output.get());
    // Following LV2's convention for output atom ports, the host sets a Chunk whose size is the
    // room the plug-in may fill.
    out->size = static_cast<std::uint32_t>(output.size() - sizeof(LV2_Atom));
    out->type = urids.atomChunk;

    const auto* plugin = bundle.plugin();
    // Reconnected on every run, because `input` is a new buffer each time.
    for (const auto& [symbol, port] : { std::pair { "in", input->get() }, std::pair { "out", output.get() } })
    {
        const Node name(lilv_new_string(bundle.world(), symbol));
        lilv_instance_connect_port(
            instance, lilv_port_get_index(plugin, lilv_plugin_get_port_by_symbol(plugin, name.get())), port);
    }
    lilv_instance_run(instance, blockSize);
    return readOutput();
}

std::vector<Announcement> PluginInstance::readOutput() const
{
    const auto& urids = bundle.urids();
    const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(output.get());
    std::vector<Announcement> values;
    // Anything but a sequence in the output means the plug-in did not write to the port.
    if (sequence->atom.type != urids.atomSequence)
    {
        ADD_FAILURE() << "the plug-in wrote no sequence to its output port";
        return values;
    }
    EXPECT_LE(sizeof(LV2_Atom) + sequence->atom.size, output.size()) << "the output sequence overran its room";
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event)
    {
        // Events that are not objects, or objects that are not patch:Set, are skipped without a
        // failure.
        if (event->body.type != urids.atomObject)
            continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
        if (object->body.otype != urids.patchSet)
            continue;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(object, urids.patchProperty, &property, urids.patchValue, &value, 0);
        if (property == nullptr || property->type != urids.atomUrid || value == nullptr)
        {
            ADD_FAILURE() << "the plug-in sent a patch:Set without a parameter and a value";
            continue;
        }
        const std::string uri = urids.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
        const auto prefix = std::string(pluginUri) + ":";
        // Strips the "<pluginUri>:" prefix, so "<pluginUri>:gain" becomes "gain". A URI without
        // that prefix is reported whole.
        const auto id = uri.compare(0, prefix.size(), prefix) == 0 ? uri.substr(prefix.size()) : uri;
        double number = 0.0;
        // Floats, ints and bools are all reported as a double. A value of any other type adds a
        // failure but is still listed, with the number 0.
        if (value->type == urids.atomFloat)
            number = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
        else if (value->type == urids.atomInt)
            number = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
        else if (value->type == urids.atomBool)
            number = reinterpret_cast<const LV2_Atom_Bool*>(value)->body;
        else
            ADD_FAILURE() << id << " came as a value of type " << urids.unmap(value->type);
        values.push_back({ id, value->type, number });
    }
    return values;
}

State PluginInstance::save()
{
    // `ports` lives only for this call, since lilv reads the control ports' values while it builds
    // the state.
    PortValues ports { controls, bundle.urids().atomFloat };
    return State(lilv_state_new_from_instance(bundle.plugin(), instance, bundle.urids().mapFeature(), nullptr, nullptr,
                                              nullptr, nullptr, portValue, &ports,
                                              LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features()));
}

void PluginInstance::restore(const LilvState& state)
{
    PortValues ports { controls, bundle.urids().atomFloat };
    // Port values found in the state go through setPortValue into `controls`, which are the floats
    // the control ports read.
    lilv_state_restore(&state, instance, setPortValue, &ports, 0, features());
}

} // namespace quillon::lv2test
