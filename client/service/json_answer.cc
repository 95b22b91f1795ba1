#include "service/json_answer.h"

#include <array>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace vorlen {

using nlohmann::json;

namespace {

bool is_empty_or_scalar(const json& value) {
  return !value.is_structured() || value.empty();
}

// Builds the tree as the library's own parser would (a repeated key keeps
// its last value), but refuses deep nesting and lets the caller free a
// half-built tree safely when memory runs out.
class TreeBuilder {
 public:
  json root;
  bool too_deep = false;

  bool null() { return add(json(nullptr)) != nullptr; }
  bool boolean(bool value) { return add(json(value)) != nullptr; }
  bool number_integer(json::number_integer_t value) { return add(json(value)) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)) != nullptr; }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return add(json(value)) != nullptr;
  }
  bool string(json::string_t& value) { return add(json(std::move(value))) != nullptr; }
  bool binary(json::binary_t& value) { return add(json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    json& slot = (*open_.back()->get_ptr<json::object_t*>())[name];
    release_json(slot);  // a repeated key: its old value goes leaves first
    key_slot_ = &slot;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Places `value` where the parser is and returns where it now lives.
  json* add(json&& value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    if (json::array_t* array = open_.back()->get_ptr<json::array_t*>()) {
      array->push_back(std::move(value));
      return &array->back();
    }
    *key_slot_ = std::move(value);
    return key_slot_;
  }

  bool open(json::value_t type) {
    if (open_.size() >= JSON_DEPTH_LIMIT) {
      too_deep = true;
      return false;
    }
    open_.push_back(add(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_;  // the arrays and objects being filled, outermost first
  json* key_slot_ = nullptr;
};

}  // namespace

void release_json(json& value) noexcept {
  std::array<json*, JSON_DEPTH_LIMIT + 1> path{};
  std::size_t depth = 0;
  path[0] = &value;
  for (;;) {
    json& node = *path[depth];
    json* child = nullptr;
    if (json::array_t* array = node.get_ptr<json::array_t*>(); array && !array->empty()) {
      if (is_empty_or_scalar(array->back())) {
        array->pop_back();
        continue;
      }
      child = &array->back();
    } else if (json::object_t* object = node.get_ptr<json::object_t*>(); object && !object->empty()) {
      auto last = std::prev(object->end());
      if (is_empty_or_scalar(last->second)) {
        object->erase(last);
        continue;
      }
      child = &last->second;
    } else if (depth == 0) {
      return;
    } else {
      --depth;  // now empty: its parent removes it next
      continue;
    }
    if (depth == JSON_DEPTH_LIMIT) return;  // cannot happen for trees built here
    path[++depth] = child;
  }
}

void require_utf8_answer(std::string_view text) {
  if (!is_valid_utf8(text)) throw Failure("the server's answer is not valid UTF-8");
}

void throw_unparsed_answer(bool too_deep) {
  if (too_deep)
    throw Failure("the server's answer nests deeper than " + std::to_string(JSON_DEPTH_LIMIT) +
                  " levels");
  throw Failure("the server's answer is not valid JSON");
}

void throw_answer_out_of_memory(std::size_t size) {
  throw Failure("not enough memory to read the server's answer (" + std::to_string(size) +
                " bytes)");
}

json parse_json_answer(std::string_view text) {
  require_utf8_answer(text);
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder);
  } catch (const std::bad_alloc&) {
    release_json(builder.root);
    throw_answer_out_of_memory(text.size());
  } catch (...) {
    release_json(builder.root);
    throw;
  }
  if (!parsed) {
    release_json(builder.root);
    throw_unparsed_answer(builder.too_deep);
  }
  return std::move(builder.root);
}

}  // namespace vorlen
