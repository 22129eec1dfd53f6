// The commands that show the module's configuration: settings, info and
// constants.
#include <string>
#include <vector>

#include "command.h"
#include "constants.h"
#include "hash.h"
#include "info.h"
#include "json_output.h"
#include "output.h"
#include "session.h"
#include "settings.h"
#include "values.h"

namespace {

// Gives -1 when the engine has no module of that name; print_constants then looks for constants
// under a number that no loaded module has.
int module_number() {
  zend_module_entry *module = zend_find_module("vorel");
  return module ? module->module_number : -1;
}

void print_settings(bool json, void ***tsrm_ls) {
  Json document = Json::object();
  for (zend_ini_entry *entry : module_settings(tsrm_ls)) {
    if (json) {
      // The length is passed along, so a zero byte inside a value does not cut it short. An entry
      // without a value becomes null, which readers can tell from an empty string.
      document[entry->name] =
          entry->value ? json_text(std::string(entry->value, entry->value_length)) : Json();
      continue;
    }
    php_printf("%s => ", entry->name);
    zend_ini_display_entry(entry, ZEND_INI_DISPLAY_ACTIVE);
    php_printf("\n");
  }
  // JSON has to be one document, so the loop only collects the entries and they are written here
  // at once; the text form is printed entry by entry.
  if (json) write_json(document);
}

// ---- constants ----

const char *type_name(const zval *value) {
  switch (Z_TYPE_P(value)) {
    case IS_LONG:
      return "int";
    case IS_DOUBLE:
      return "float";
    case IS_BOOL:
      return "bool";
    case IS_STRING:
      return "string";
    default:
      return "null";
  }
}

// The value as var_dump shows a scalar, on one line: int(80), float(1.5),
// bool(true), string(5) "hello".
std::string one_line_dump(const zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  switch (Z_TYPE_P(value)) {
    case IS_BOOL:
      return Z_BVAL_P(value) ? "bool(true)" : "bool(false)";
    case IS_STRING:
      return "string(" + std::to_string(Z_STRLEN_P(value)) + ") \"" +
             std::string(Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value))) + "\"";
    case IS_LONG:
    case IS_DOUBLE: {
      // The engine's own text of the number, from a copy.
      zval text = *value;
      // The conversion replaces the number inside the zval with a newly allocated string. Run on
      // the constant itself, it would change its type for the rest of the process; a number owns
      // no memory, so the plain struct copy shares nothing with it.
      _convert_to_string(&text);
      std::string dump = std::string(type_name(value)) + "(" + Z_STRVAL(text) + ")";
      // Frees the string the conversion made, which can go only after dump has copied its text.
      zval_dtor(&text);
      return dump;
    }
    default:
      return "NULL";
  }
}

// The constants of one table that belong to number, in the order they were
// defined.
std::vector<const zend_constant *> constants_of(HashTable *table, int number, void ***tsrm_ls) {
  (void)tsrm_ls;
  // The pointers lead into the table's own storage, so they hold only while its constants stay
  // defined; callers use them within the same request.
  std::vector<const zend_constant *> found;
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos)) {
    const zend_constant *constant = static_cast<const zend_constant *>(data);
    if (constant->module_number == number) found.push_back(constant);
  }
  return found;
}

std::string constant_lines(const std::vector<const zend_constant *> &constants,
                           void ***tsrm_ls) {
  std::string text;
  // name_len counts the terminating zero: a name of five letters has 6, and one less is taken to
  // keep that zero out of the output.
  for (const zend_constant *constant : constants)
    text += std::string(constant->name, constant->name_len - 1) + " => " +
            one_line_dump(&constant->value, tsrm_ls) + "\n";
  return text;
}

Json constant_list(const std::vector<const zend_constant *> &constants, void ***tsrm_ls) {
  Json list = Json::array();
  for (const zend_constant *constant : constants) {
    Json value;
    std::string error;
    json_value(&constant->value, &value, &error, tsrm_ls);
    list.push_back({{"name", json_text(std::string(constant->name, constant->name_len - 1))},
                    {"type", type_name(&constant->value)},
                    {"value", value}});
  }
  return list;
}

void print_constants(bool json, void ***tsrm_ls) {
  std::vector<const zend_constant *> startup =
      constants_of(zend_constants_table(tsrm_ls), module_number(), tsrm_ls);
  // The request file was loaded by request startup, before this runs.
  zend_bool exists = 0;
  const char *per_request_file = zend_ini_string_ex(
      "vorel.per_request_ini", sizeof("vorel.per_request_ini"), 0, &exists);
  // A null and an empty setting both mean that there is no request file.
  bool per_request = per_request_file && *per_request_file;
  std::vector<const zend_constant *> request;
  if (per_request)
    request = constants_of(zend_request_constants_table(tsrm_ls), PHP_USER_CONSTANT, tsrm_ls);
  if (json) {
    // null says that no request file is set, while an empty list says that one is set but no
    // constants were found.
    Json document = {{"startup", constant_list(startup, tsrm_ls)},
                     {"per_request", per_request ? constant_list(request, tsrm_ls) : Json()}};
    write_json(document);
    return;
  }
  std::string text = constant_lines(startup, tsrm_ls);
  if (per_request) text += "per-request:\n" + constant_lines(request, tsrm_ls);
  write_output(text);
}

// One request that runs show(json, tsrm_ls); the command's exit status.
int show(const CommandOptions &options, void (*show)(bool json, void ***tsrm_ls)) {
  Session session(options);
  int status = session.start();
  // A status of zero or more ends the command here as its exit status; a negative one means that
  // the request can run.
  if (status >= 0) return status;
  bool json = options.json;
  session.request([show, json](void ***tsrm_ls) { show(json, tsrm_ls); });
  return session.finish(false);
}

}  // namespace

int command_settings(const std::vector<std::string> &, const CommandOptions &options) {
  return show(options, print_settings);
}

int command_info(const std::vector<std::string> &, const CommandOptions &options) {
  // The lambda captures nothing, so it converts to the plain function pointer show takes. It
  // ignores the JSON flag: this command's output is the same with or without it.
  return show(options, [](bool, void ***tsrm_ls) {
    zend_module_entry *module = zend_find_module("vorel");
    if (module) php_info_print_module(module, tsrm_ls);
  });
}

int command_constants(const std::vector<std::string> &, const CommandOptions &options) {
  return show(options, print_constants);
}
