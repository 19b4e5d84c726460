/* agents.cpp - the simulator's agents, read from a JSON file with nlohmann-json, with the
 * word sets the matcher compares against. */
#include "sim.h"

#include <fstream>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace
{

// Turns one field value into its list of strings. A string stays as it is, and each array item
// gives one entry, with non-string items as their JSON text. Any other value, such as a number or
// an object, gives its JSON text as the only entry, so [1,"x"] yields "1" and "x".
std::vector<std::string> fieldValues(const json &value)
{
    std::vector<std::string> values;
    if (value.is_string()) {
        values.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const json &item : value)
            values.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    } else {
        values.push_back(value.dump());
    }
    return values;
}

// Tries alternative only when key is absent, not when it is null. A missing or null value gives
// the empty string, and a non-string gives its JSON text, so 42 becomes "42".
std::string text(const json &agent, const char *key, const char *alternative = nullptr)
{
    auto found = agent.find(key);
    if (found == agent.end() && alternative) found = agent.find(alternative);
    if (found == agent.end() || found->is_null()) return "";
    return found->is_string() ? found->get<std::string>() : found->dump();
}

bool readAgent(const json &item, Agent *agent, std::string *error)
{
    if (!item.is_object()) {
        *error = "not an object";
        return false;
    }
    agent->username = text(item, "username");
    // The username is the only required member; an empty string counts as missing.
    if (agent->username.empty()) {
        *error = "no username";
        return false;
    }
    agent->email = text(item, "email", "emailaddress");
    agent->name = text(item, "name");
    agent->training = text(item, "training");
    auto attachment = item.find("attachment");
    // When the key is absent the Agent keeps its own default for attachment; when present it must
    // be a JSON boolean.
    if (attachment != item.end()) {
        if (attachment->is_boolean())
            agent->attachment = attachment->get<bool>() ? 1 : 0;
        else {
            *error = "attachment is not true or false";
            return false;
        }
    }
    auto fields = item.find("fields");
    if (fields != item.end()) {
        if (!fields->is_object()) {
            *error = "fields is not an object";
            return false;
        }
        // fields and fieldWords grow in step, so index i of one belongs to index i of the other;
        // agentField in match.cpp depends on that pairing.
        for (auto field = fields->begin(); field != fields->end(); ++field) {
            agent->fields.emplace_back(field.key(), fieldValues(field.value()));
            std::set<std::string> words;
            for (const std::string &value : agent->fields.back().second)
                for (const std::string &word : simWords(value))
                    words.insert(word);
            agent->fieldWords.push_back(std::move(words));
        }
    }
    agent->trainingWords = simWords(agent->training);
    return true;
}

} // namespace

bool simLoadAgents(const std::string &path, std::vector<Agent> *agents, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the agents file " + path;
        return false;
    }
    // Parses with exceptions off, so malformed input comes back as a discarded value instead of
    // throwing.
    json document = json::parse(in, nullptr, false);
    if (document.is_discarded()) {
        *error = path + ": not valid JSON";
        return false;
    }
    const json *list = &document;
    // Accepts either a bare array or an object whose "agents" member is the array.
    if (document.is_object() && document.contains("agents")) list = &document["agents"];
    if (!list->is_array()) {
        *error = path + ": expected an array of agents or an object with \"agents\"";
        return false;
    }
    // On a failing agent the function returns at once, leaving the agents already read in the
    // vector.
    agents->clear();
    for (size_t i = 0; i < list->size(); ++i) {
        Agent agent;
        std::string why;
        if (!readAgent((*list)[i], &agent, &why)) {
            *error = path + ": agent " + std::to_string(i + 1) + ": " + why;
            return false;
        }
        agents->push_back(std::move(agent));
    }
    return true;
}
