/* match.cpp - how the simulator decides which agents a query's Text matches: field terms
 * "value":FIELD joined by AND or OR, plain words, word overlap and the weight. */
#include "sim.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

namespace
{

// One "value":FIELD term: the field name and the distinct words of its quoted value.
struct FieldTerm {
    std::string field;
    std::vector<std::string> words;
};

struct Query {
    std::vector<FieldTerm> terms;
    std::vector<std::string> plainWords;
    bool allTerms = false; // AND between the field terms
};

// Bytes of 128 and above count as word bytes, so UTF-8 letters stay inside words. Punctuation
// splits words.
bool isWordByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 128;
}

bool isFieldNameByte(unsigned char c)
{
    return isWordByte(c) || c == '_' || c == '-' || c == '.';
}

// Words in text order without repeats.
std::vector<std::string> orderedWords(const std::string &text)
{
    std::vector<std::string> words;
    std::set<std::string> seen;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !isWordByte(static_cast<unsigned char>(text[i])))
            ++i;
        size_t start = i;
        while (i < text.size() && isWordByte(static_cast<unsigned char>(text[i])))
            ++i;
        std::string word = text.substr(start, i - start);
        // Words shorter than three bytes are dropped, e.g. "go". Only ASCII letters are
        // lowercased.
        if (word.size() < 3) continue;
        for (char &c : word)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (seen.insert(word).second) words.push_back(word);
    }
    return words;
}

// Reads plain text between field terms: operators set the mode, other words are content.
void readPlain(const std::string &text, Query *query)
{
    // Splits on spaces only. Operators are matched case-sensitively, so a lowercase "and" is taken
    // as a content word, and a word after NOT still counts.
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        std::string token = text.substr(start, i - start);
        if (token == "AND")
            query->allTerms = true;
        else if (token == "OR" || token == "NOT" || token.empty())
            continue;
        else
            for (const std::string &word : orderedWords(token))
                query->plainWords.push_back(word);
    }
}

// For example, `java "senior dev":TITLE AND linux` gives plain words "java" and "linux", a TITLE
// term with "senior" and "dev", and allTerms set by the AND.
Query parseText(const std::string &text)
{
    Query query;
    size_t position = 0;
    while (position < text.size()) {
        size_t open = text.find('"', position);
        // A term's value may hold quotes itself; it ends at the first quote followed by a
        // colon and a field name.
        size_t close = std::string::npos;
        // A quote without a following quote-colon-name pair is read as plain text together with
        // the rest of the input.
        for (size_t at = open == std::string::npos ? open : text.find("\":", open + 1);
             at != std::string::npos; at = text.find("\":", at + 1)) {
            if (at + 2 < text.size() && isFieldNameByte(static_cast<unsigned char>(text[at + 2]))) {
                close = at;
                break;
            }
        }
        if (close == std::string::npos) {
            readPlain(text.substr(position), &query);
            break;
        }
        readPlain(text.substr(position, open - position), &query);
        size_t nameEnd = close + 2;
        while (nameEnd < text.size() && isFieldNameByte(static_cast<unsigned char>(text[nameEnd])))
            ++nameEnd;
        FieldTerm term;
        term.field = text.substr(close + 2, nameEnd - close - 2);
        term.words = orderedWords(text.substr(open + 1, close - open - 1));
        query.terms.push_back(std::move(term));
        position = nameEnd;
    }
    return query;
}

// Matches the field name case-insensitively and returns the word set at the same index.
const std::set<std::string> *agentField(const Agent &agent, const std::string &name)
{
    for (size_t i = 0; i < agent.fields.size(); ++i)
        if (strcasecmp(agent.fields[i].first.c_str(), name.c_str()) == 0)
            return &agent.fieldWords[i];
    return nullptr;
}

bool score(const Agent &agent, const Query &query, size_t distinctWords, Hit *hit)
{
    std::set<std::string> found;
    bool everyTerm = true;
    for (const FieldTerm &term : query.terms) {
        const std::set<std::string> *words = agentField(agent, term.field);
        // A term naming a field the agent lacks is checked against its training words instead.
        if (!words) words = &agent.trainingWords;
        bool termHit = false;
        for (const std::string &word : term.words) {
            if (words->count(word)) {
                termHit = true;
                found.insert(word);
            }
        }
        everyTerm = everyTerm && termHit;
    }
    for (const std::string &word : query.plainWords)
        if (agent.trainingWords.count(word)) found.insert(word);
    // Rejects an agent when nothing was found, or when AND is in force and some field term found
    // nothing. Plain words are never required.
    if (found.empty() || (query.allTerms && !query.terms.empty() && !everyTerm)) return false;
    hit->agent = &agent;
    // The weight is the percentage of the query's distinct words found, rounded: for example, 2 of
    // 3 words gives 66.67, which rounds to 67.
    hit->weight = static_cast<int>(std::lround(100.0 * static_cast<double>(found.size()) /
                                               static_cast<double>(distinctWords)));
    // Links in query order.
    std::set<std::string> listed;
    auto addLink = [&](const std::string &word) {
        if (found.count(word) && listed.insert(word).second) hit->links.push_back(word);
    };
    for (const FieldTerm &term : query.terms)
        for (const std::string &word : term.words)
            addLink(word);
    for (const std::string &word : query.plainWords)
        addLink(word);
    return true;
}

} // namespace

// The same words as orderedWords, as a set for lookups.
std::set<std::string> simWords(const std::string &text)
{
    std::vector<std::string> words = orderedWords(text);
    return std::set<std::string>(words.begin(), words.end());
}

std::vector<Hit> simMatch(const std::vector<Agent> &agents, const std::string &text,
                          long maxResults)
{
    Query query = parseText(text);
    // Words repeated across terms and plain text count once in the weight's denominator.
    std::set<std::string> distinct(query.plainWords.begin(), query.plainWords.end());
    for (const FieldTerm &term : query.terms)
        distinct.insert(term.words.begin(), term.words.end());
    std::vector<Hit> hits;
    // A query with no usable words matches nothing.
    if (distinct.empty()) return hits;
    for (const Agent &agent : agents) {
        Hit hit;
        if (score(agent, query, distinct.size(), &hit)) hits.push_back(std::move(hit));
    }
    // Higher weight first; equal weights are ordered by username.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit &a, const Hit &b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        return a.agent->username < b.agent->username;
    });
    // A negative maxResults means no limit, and 0 returns no hits.
    if (maxResults >= 0 && hits.size() > static_cast<size_t>(maxResults))
        hits.resize(static_cast<size_t>(maxResults));
    return hits;
}
