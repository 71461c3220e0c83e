/*
 * Three handlers turn tool-call arguments into calls on the memory database and turn the results
 * into JSON. Each handler checks its required string arguments, gets a database from tool_db,
 * calls one memory_db function and turns a failure into an error result that carries
 * memory_db_last_error; any exception becomes an error result with the same prefix. Nothing is
 * kept between calls, and the conversation state is not used.
 */
#include "tools/tool_memory.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/memory_db.hpp"
#include "util/json_utils.hpp"

namespace {


// The database a tool call works on: the file it names, for this call only,
// or the process-wide one, opened on first use.
std::shared_ptr<MemoryDB> tool_db(const Json &args) {
    const std::string *file = json_str_ref(args, "memory_file");
    return memory_db_open_for_path(file ? file->c_str() : nullptr);
}

// 10 unless args has a numeric top_k that is a whole number from 1 to 100: 5.0 gives 5, while 2.5,
// 0 and 150 each give 10. The range test comes first and || stops there, so the int cast only ever
// sees a value in range.
int top_k_arg(const Json &args) {
    if (!args.is_object())
        return 10;
    auto it = args.find("top_k");
    if (it == args.end() || !it->is_number())
        return 10;
    double v = it->get<double>();
    if (v < 1 || v > 100 || v != (double)(int)v)
        return 10;
    return (int)v;
}

// Unlike MemoryRecall, a search result keeps value as the stored text, unparsed.
Json card_json(const MemoryCard &c) {
    return Json{{"card_id", c.id},          {"entity", c.entity}, {"slot", c.slot},
                {"value", c.value},         {"kind", c.kind},     {"relation", c.relation},
                {"timestamp", c.timestamp}, {"score", c.score}};
}

}  // namespace

Json tool_memory_store(const Json &args, ConversationState *) {
    try {
        const std::string *entity = json_str_ref(args, "entity");
        const std::string *slot = json_str_ref(args, "slot");
        const std::string *value = json_str_ref(args, "value");
        const std::string *kind = json_str_ref(args, "kind");
        // Any missing lookup ends the call before a database is opened.
        if (!entity || !slot || !value || !kind)
            return json_error_result("Missing required parameters: entity, slot, value, kind");
        const std::string *relation = json_str_ref(args, "relation");
        // The reply echoes this text, not the value it is converted to below.
        std::string relation_name = relation ? *relation : "sets";

        std::shared_ptr<MemoryDB> db = tool_db(args);
        if (!db)
            return json_error_result("Memory database not initialized");
        int64_t id = memory_db_store(db.get(), entity->c_str(), slot->c_str(), value->c_str(),
                                     memory_db_string_to_kind(kind->c_str()),
                                     memory_db_string_to_relation(relation_name.c_str()));
        // A negative id is the store's failure signal.
        if (id < 0) {
            std::string err = memory_db_last_error(db.get());
            // The generic text "Unknown error" is reported in lower case after the prefix; any
            // other message is passed through as is.
            return json_error_result("Failed to store memory: " + (err == "Unknown error" ? "unknown error" : err));
        }
        return Json{{"status", "success"}, {"card_id", id},    {"entity", *entity},
                    {"slot", *slot},       {"kind", *kind},    {"relation", relation_name}};
    } catch (const std::exception &e) {
        return json_error_result(std::string("Failed to store memory: ") + e.what());
    }
}

Json tool_memory_recall(const Json &args, ConversationState *) {
    try {
        const std::string *entity = json_str_ref(args, "entity");
        const std::string *slot = json_str_ref(args, "slot");
        if (!entity || !slot)
            return json_error_result("Missing required parameters: entity, slot");
        std::shared_ptr<MemoryDB> db = tool_db(args);
        if (!db)
            return json_error_result("Memory database not initialized");
        bool failed = false;
        std::optional<MemoryCard> card = memory_db_get_current(db.get(), entity->c_str(), slot->c_str(), &failed);
        // A failed read is not "nothing remembered": the model would act on a
        // wrong answer.
        if (failed)
            return json_error_result("Failed to recall memory: " + memory_db_last_error(db.get()));
        if (!card)
            return Json{{"status", "not_found"}, {"entity", *entity}, {"slot", *slot}, {"value", nullptr}};
        // Values are stored as text; text that parses as JSON is returned as that value ("[1,2]"
        // becomes an array, "42" a number), and anything else, such as "blue", comes back as the
        // string.
        Json parsed = json_parse(card->value);
        Json value = parsed.is_discarded() ? Json(card->value) : std::move(parsed);
        return Json{{"status", "found"},      {"entity", *entity},  {"slot", *slot},
                    {"value", value},         {"card_id", card->id}, {"kind", card->kind},
                    {"timestamp", card->timestamp}};
    } catch (const std::exception &e) {
        return json_error_result(std::string("Failed to recall memory: ") + e.what());
    }
}

Json tool_memory_search(const Json &args, ConversationState *) {
    try {
        const std::string *query = json_str_ref(args, "query");
        if (!query)
            return json_error_result("Missing required parameter: query");
        // top_k is settled before the database is opened; a bad value is not an error, it falls
        // back to 10.
        int top_k = top_k_arg(args);
        std::shared_ptr<MemoryDB> db = tool_db(args);
        if (!db)
            return json_error_result("Memory database not initialized");
        std::optional<std::vector<MemoryCard>> cards = memory_db_search(db.get(), query->c_str(), top_k);
        // An empty list would tell the model nothing is remembered; a failed
        // search says so instead.
        if (!cards)
            return json_error_result("Memory search failed: " + memory_db_last_error(db.get()));
        Json results = Json::array();
        for (const MemoryCard &c : *cards)
            results.push_back(card_json(c));
        return Json{{"status", "success"}, {"query", *query}, {"count", (int)cards->size()}, {"results", results}};
    } catch (const std::exception &e) {
        return json_error_result(std::string("Memory search failed: ") + e.what());
    }
}
