#include "service/record_reader.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "service/json_answer.h"

namespace vorlen {

using nlohmann::json;

namespace {

// What the answer is meant to hold.
enum class Shape { list, single };

// The parser's events turned into records one at a time. Everything below
// a record's used members is only counted (for the depth limit), never
// stored; an array or object sent as a used member is kept as its compact
// text, and only where a diagnostic shows it.
class RecordEvents {
 public:
  RecordEvents(Shape shape, const std::function<void(ArchiveRecord&&)>& take)
      : shape_(shape), take_(take) {}

  bool too_deep = false;
  std::optional<std::string> shape_failure;
  std::optional<std::string> record_failure;
  std::exception_ptr take_failure;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return scalar(json(value));
  }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return scalar(json(nullptr)); }  // not produced from text
  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() { return close('}'); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  bool key(json::string_t& name) {
    if (capturing()) {
      CaptureLevel& level = capture_levels_.back();
      if (!level.first) capture_text_ += ',';
      level.first = false;
      capture_text_ += json(name).dump();
      capture_text_ += ':';
    } else if (in_record() && depth_ == record_depth_) {
      slot_ = used_member_slot(sent_, name);
    }
    return true;
  }

 private:
  struct CaptureLevel {
    bool is_array;
    bool first = true;
  };

  bool in_record() const { return record_depth_ != 0; }
  bool capturing() const { return capture_base_ != 0 && depth_ > capture_base_; }

  // The record being read is kept only until the first record fails.
  bool building() const { return in_record() && !record_failure; }

  void fail_record(std::string message) {
    if (!record_failure) record_failure = std::move(message);
  }

  bool top_level() const { return depth_ == 0; }
  bool list_element() const { return shape_ == Shape::list && list_open_ && depth_ == 1; }

  // Commas and keys in the captured text, as a compact dump writes them.
  void capture_separator() {
    CaptureLevel& level = capture_levels_.back();
    if (level.is_array) {
      if (!level.first) capture_text_ += ',';
      level.first = false;
    }
  }

  bool scalar(json&& value) {
    if (capturing()) {
      capture_separator();
      capture_text_ += value.dump();
    } else if (top_level()) {
      if (shape_ == Shape::list) shape_failure = "the server's archive list is not a JSON array";
      else fail_record("the server's archive record is not a JSON object");
    } else if (list_element()) {
      fail_record("the server's archive record is not a JSON object");
    } else if (building() && depth_ == record_depth_ && slot_) {
      *slot_ = SentMember{std::move(value), std::nullopt};
      slot_ = nullptr;
    }
    return true;
  }

  bool open(char bracket) {
    if (depth_ >= JSON_DEPTH_LIMIT) {
      too_deep = true;
      return false;
    }
    const bool object = bracket == '{';
    if (capturing()) {
      capture_separator();
      capture_text_ += bracket;
      capture_levels_.push_back(CaptureLevel{!object});
    } else if (top_level()) {
      if (shape_ == Shape::list) {
        if (object) shape_failure = "the server's archive list is not a JSON array";
        list_open_ = !object;
      } else if (object) {
        start_record();
      } else {
        fail_record("the server's archive record is not a JSON object");
      }
    } else if (list_element()) {
      if (object) start_record();
      else fail_record("the server's archive record is not a JSON object");
    } else if (building() && depth_ == record_depth_ && slot_) {
      // Only the diagnostics of `id` and `size_bytes` show such a value.
      const bool shown = slot_ == &sent_.id || slot_ == &sent_.size_bytes;
      if (shown) {
        capture_base_ = depth_;
        capture_text_ = bracket;
        capture_levels_.push_back(CaptureLevel{!object});
      } else {
        *slot_ = SentMember{json(), std::string()};
        slot_ = nullptr;
      }
    }
    ++depth_;
    return true;
  }

  bool close(char bracket) {
    --depth_;
    if (capture_base_ != 0 && depth_ >= capture_base_) {
      capture_text_ += bracket;
      capture_levels_.pop_back();
      if (depth_ == capture_base_) {
        *slot_ = SentMember{json(), std::move(capture_text_)};
        capture_text_.clear();
        slot_ = nullptr;
        capture_base_ = 0;
      }
    } else if (in_record() && depth_ + 1 == record_depth_) {
      finish_record();
    }
    return true;
  }

  void start_record() {
    record_depth_ = depth_ + 1;
    sent_ = SentRecord{};
    slot_ = nullptr;
  }

  void finish_record() {
    record_depth_ = 0;
    if (record_failure) return;
    std::optional<ArchiveRecord> record;
    try {
      record = make_archive_record(std::move(sent_));
    } catch (const Failure& failure) {
      fail_record(failure.what());
      return;
    }
    if (take_failure) return;
    try {
      take_(std::move(*record));
    } catch (...) {
      take_failure = std::current_exception();
    }
  }

  const Shape shape_;
  const std::function<void(ArchiveRecord&&)>& take_;
  std::size_t depth_ = 0;         // arrays and objects open
  bool list_open_ = false;        // the answer is an array
  std::size_t record_depth_ = 0;  // depth inside the record being read; 0 when none
  SentRecord sent_;
  std::optional<SentMember>* slot_ = nullptr;  // where the next member value goes
  std::size_t capture_base_ = 0;  // depth where a captured member value starts; 0 when none
  std::string capture_text_;
  std::vector<CaptureLevel> capture_levels_;
};

void read_records(std::string_view text, Shape shape,
                  const std::function<void(ArchiveRecord&&)>& take) {
  require_utf8_answer(text);
  RecordEvents events(shape, take);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &events);
  } catch (const std::bad_alloc&) {
    throw_answer_out_of_memory(text.size());
  }
  if (!parsed) throw_unparsed_answer(events.too_deep);
  if (events.shape_failure) throw Failure(*events.shape_failure);
  if (events.record_failure) throw Failure(*events.record_failure);
  if (events.take_failure) std::rethrow_exception(events.take_failure);
}

}  // namespace

void read_archive_records(std::string_view text,
                          const std::function<void(ArchiveRecord&&)>& take) {
  read_records(text, Shape::list, take);
}

ArchiveRecord read_archive_record(std::string_view text) {
  std::optional<ArchiveRecord> record;
  read_records(text, Shape::single, [&](ArchiveRecord&& read) { record = std::move(read); });
  return std::move(*record);
}

}  // namespace vorlen
