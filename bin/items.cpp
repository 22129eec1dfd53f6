// items: what module startup stored, as the module reports it to hosts, and
// the module status query that fetch uses too.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "hash.h"
#include "json_output.h"
#include "module_status.h"
#include "session.h"

// Reads the status that the loaded module reports about its store and prints it as a table or as
// JSON, and answers whether a given name is stored. command_items starts a session, takes the
// status through module_status, and only then opens a request in which show_items walks the stored
// values. module_status zeroes the struct before it looks for the module's query function, so a
// caller that ignores a false result sees a store with no items. The session must have started
// first, because the query is looked up in the module through it.
bool module_status(const Session &session, vorel_status *status) {
  *status = {};
  // The symbol is looked up by name at run time, so the compiler cannot check this cast: the
  // signature must match the module's function exactly.
  auto query = reinterpret_cast<void (*)(vorel_status *)>(session.module_symbol("vorel_host_status"));
  if (!query) return false;
  query(status);
  return true;
}

bool item_stored(const Session &session, const std::string &name) {
  vorel_status status;
  // The result can be ignored: on failure the status is all zero, the loop below does not run, and
  // the answer is false.
  module_status(session, &status);
  for (zend_uint i = 0; i < status.item_count; i++)
    if (name == status.items[i].name) return true;
  return false;
}

namespace {

const char *type_name(const zval *value) {
  // The mask drops the flag bits that the engine may set beside a constant's type; without it a
  // flagged constant would fall through to "other".
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_NULL:
      return "null";
    case IS_LONG:
      return "int";
    case IS_DOUBLE:
      return "float";
    case IS_BOOL:
      return "bool";
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      return "array";
    case IS_STRING:
    case IS_CONSTANT:
      return "string";
    default:
      return "other";
  }
}

// The elements of an array at every level: each element counts once, and
// the elements of an array inside it count too. The stored copy holds no
// cycle (the copier replaced them), and the walk uses positions of its own.
uint64_t element_count(const zval *value, void ***tsrm_ls) {
  // A value that is no array counts 0, which also ends the recursion. For array(1, array(2, 3))
  // the first element adds 1 + 0 and the second 1 + 2, so the result is 4.
  int type = Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK;
  if (type != IS_ARRAY && type != IS_CONSTANT_ARRAY) return 0;
  HashTable *table = Z_ARRVAL_P(value);
  uint64_t count = 0;
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos))
    count += 1 + element_count(*static_cast<zval **>(data), tsrm_ls);
  return count;
}

struct Row {
  std::string name, type, elements, bytes, digest, source;
};

std::string padded(const std::string &text, size_t width) {
  // The comparison comes before the subtraction because sizes are unsigned: a text wider than
  // width would otherwise ask for a huge run of spaces.
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

void print_table(const std::vector<Row> &rows) {
  // Five widths for six columns: source comes last on the line and needs no padding. The heading
  // row is measured with the others, so no cell is wider than its column and the subtractions
  // below cannot wrap.
  size_t widths[5] = {0, 0, 0, 0, 0};
  for (const Row &row : rows) {
    const std::string *cells[5] = {&row.name, &row.type, &row.elements, &row.bytes, &row.digest};
    for (int i = 0; i < 5; i++) widths[i] = std::max(widths[i], cells[i]->size());
  }
  for (const Row &row : rows) {
    // Numbers are right-aligned, texts left-aligned.
    std::string line = padded(row.name, widths[0]) + "  " + padded(row.type, widths[1]) + "  " +
                       std::string(widths[2] - row.elements.size(), ' ') + row.elements + "  " +
                       std::string(widths[3] - row.bytes.size(), ' ') + row.bytes + "  " +
                       padded(row.digest, widths[4]) + "  " + row.source;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    write_output(line + "\n");
  }
}

std::string seconds_text(double seconds) {
  char text[32];
  // For example, 0.0123456 gives "12.346 ms".
  snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
  return text;
}

void show_items(const vorel_status &status, bool json, void ***tsrm_ls) {
  uint64_t total_elements = 0, total_bytes = 0;
  std::vector<Row> rows = {{"NAME", "TYPE", "ELEMENTS", "BYTES", "SHA256", "SOURCE"}};
  Json items = Json::array();
  for (zend_uint i = 0; i < status.item_count; i++) {
    const vorel_item_status &item = status.items[i];
    uint64_t elements = element_count(item.value, tsrm_ls);
    total_elements += elements;
    total_bytes += item.bytes;
    // Only arrays show an element count. Other values get "-" in the table and null in the JSON,
    // so that an empty array, with its 0, stays distinct from them.
    bool array = std::string(type_name(item.value)) == "array";
    rows.push_back({item.name, type_name(item.value), array ? std::to_string(elements) : "-",
                    std::to_string(item.bytes), item.digest, item.source});
    items.push_back({{"name", json_text(item.name)},
                     {"type", type_name(item.value)},
                     {"elements", array ? Json(elements) : Json()},
                     {"bytes", item.bytes},
                     {"allocated", item.allocated},
                     {"sha256", item.digest},
                     {"source", json_text(item.source)}});
  }
  // The constant files that startup loaded, with their digests: with the
  // items', what two servers compare to see that they serve the same.
  Json files = Json::array();
  std::string file_lines;
  for (zend_uint i = 0; i < status.constant_file_count; i++) {
    const vorel_file_status &file = status.constant_files[i];
    files.push_back({{"path", json_text(file.path)}, {"sha256", file.digest}});
    // An empty digest is shown as "(unreadable)" here, while the JSON above carries the empty
    // string as it is.
    file_lines += "constants: " + std::string(file.digest[0] ? file.digest : "(unreadable)") + "  " +
                  file.path + "\n";
  }
  if (json) {
    write_json({{"items", items},
                {"constant_files", files},
                {"totals", {{"items", status.item_count},
                            {"elements", total_elements},
                            {"bytes", total_bytes}}},
                {"store_bytes", status.store_bytes},
                {"startup_seconds", status.startup_seconds}});
    return;
  }
  print_table(rows);
  // Appended one by one: g++ 12 warns falsely (-Wrestrict) of "\n" + a
  // string built in place.
  std::string totals = "\n";
  totals += std::to_string(status.item_count) + " items, ";
  totals += std::to_string(total_elements) + " elements, ";
  totals += std::to_string(total_bytes) + " bytes\n";
  write_output(totals);
  write_output(file_lines);
  write_output("store: " + std::to_string(status.store_bytes) + " bytes of process memory\n");
  write_output("startup: " + seconds_text(status.startup_seconds) + "\n");
}

}  // namespace

int command_items(const std::vector<std::string> &, const CommandOptions &options) {
  Session session(options);
  int status = session.start();
  // A status of 0 or more is the exit status to end with at once; a negative one means that the
  // session is ready.
  if (status >= 0) return status;
  vorel_status store;
  if (!module_status(session, &store)) {
    fprintf(stderr, "vorel: the module does not report its store (no vorel_host_status)\n");
    // The session is still finished on this path, but its result is dropped so that the command
    // returns EXIT_FAILED.
    session.finish(false);
    return EXIT_FAILED;
  }
  bool json = options.json;
  // The lambda holds store by reference, so store has to outlive the request.
  session.request([&store, json](void ***tsrm_ls) { show_items(store, json, tsrm_ls); });
  return session.finish(false);
}
