// fetch and keys: one request that reads a stored item as a script would,
// vorel_fetch(NAME) and then $value[KEY] for each KEY in turn.
#include <string>
#include <vector>

#include "command.h"
#include "json_output.h"
#include "module_status.h"
#include "script.h"
#include "session.h"

namespace {

// What a walk found; filled inside the request, read after it.
struct Walk {
  bool missing = false;  // NAME is not stored, or a KEY is not there
  bool not_stored = false;  // NAME is not stored
  size_t keys_taken = 0;   // the KEYs found before the miss
  int missed_in = IS_NULL;  // the type of the value that a missing KEY was looked up in
  int type = IS_NULL;    // the type of the result
  std::string error;     // why the result could not be written
};

// vorel_fetch(NAME), then KEY after KEY: offsetGet on an object, $v[KEY]
// on an array. A step that the engine reports as undefined (a notice and
// null), or into a value that has no elements (a string's characters are
// none), is a miss, and the result is null. Returns a new value.
zval *fetch_and_walk(const std::vector<std::string> &args, bool thaw, const Session &session,
                     Walk *walk, void ***tsrm_ls) {
  zval *name = script_string(args[0].data(), args[0].size(), tsrm_ls);
  zval *thaw_flag = script_bool(thaw, tsrm_ls);
  zval *value = script_call("vorel_fetch", {name, thaw_flag}, tsrm_ls);
  zval_ptr_dtor(&name);
  zval_ptr_dtor(&thaw_flag);
  if (Z_TYPE_P(value) == IS_NULL && !item_stored(session, args[0]))
    walk->missing = walk->not_stored = true;
  for (size_t i = 1; i < args.size() && !walk->missing; i++) {
    bool container = Z_TYPE_P(value) == IS_ARRAY || Z_TYPE_P(value) == IS_OBJECT;
    zval *next = nullptr;
    if (container) {
      zval *key = script_string(args[i].data(), args[i].size(), tsrm_ls);
      size_t notices = notices_reported();
      next = Z_TYPE_P(value) == IS_OBJECT ? script_method(value, "offsetGet", {key}, tsrm_ls)
                                          : script_dim_read(value, key, tsrm_ls);
      if (Z_TYPE_P(next) == IS_NULL && notices_reported() > notices) walk->missing = true;
      zval_ptr_dtor(&key);
    } else {
      walk->missing = true;
      next = script_null(tsrm_ls);
    }
    if (walk->missing) walk->missed_in = Z_TYPE_P(value);
    else walk->keys_taken++;
    zval_ptr_dtor(&value);
    value = next;
  }
  walk->type = Z_TYPE_P(value);
  return value;
}

void fetch_body(const std::vector<std::string> &args, const CommandOptions &options,
                const Session &session, Walk *walk, void ***tsrm_ls) {
  zval *value = fetch_and_walk(args, options.thaw, session, walk, tsrm_ls);
  if (!options.json) {
    script_var_dump(value, tsrm_ls);
  } else {
    zval *plain = json_ready_value(value, tsrm_ls);
    write_json_value(plain, &walk->error, tsrm_ls);
    zval_ptr_dtor(&plain);
  }
  zval_ptr_dtor(&value);
}

// "config[db][port]": the item and the keys that the walk took.
std::string walked_path(const std::vector<std::string> &args) {
  std::string path = args[0];
  for (size_t i = 1; i < args.size(); i++) path += "[" + args[i] + "]";
  return path;
}

const char *type_phrase(int type) {
  switch (type) {
    case IS_NULL:
      return "NULL";
    case IS_LONG:
      return "an integer";
    case IS_DOUBLE:
      return "a float";
    case IS_BOOL:
      return "a boolean";
    case IS_STRING:
      return "a string";
    default:
      return "no array";
  }
}

// "'absent' is not stored", "'config[x]' is not there", "'motd[0]' is not
// there: 'motd' is a string".
std::string miss_message(const std::vector<std::string> &args, const Walk &walk) {
  if (walk.not_stored) return "'" + args[0] + "' is not stored";
  std::vector<std::string> reached(args.begin(), args.begin() + 1 + walk.keys_taken);
  std::vector<std::string> missed(args.begin(), args.begin() + 2 + walk.keys_taken);
  std::string message = "'" + walked_path(missed) + "' is not there";
  if (walk.missed_in != IS_ARRAY && walk.missed_in != IS_OBJECT)
    message += ": '" + walked_path(reached) + "' is " + type_phrase(walk.missed_in);
  return message;
}

void keys_body(const std::vector<std::string> &args, const CommandOptions &options,
               const Session &session, Walk *walk, Json *keys, void ***tsrm_ls) {
  zval *value = fetch_and_walk(args, false, session, walk, tsrm_ls);
  if (walk->missing || (walk->type != IS_ARRAY && walk->type != IS_OBJECT)) {
    zval_ptr_dtor(&value);
    return;
  }
  bool json = options.json;
  script_foreach(
      value, false,
      [json, keys, tsrm_ls](zval *key, zval *) {
        if (!json) script_var_dump(key, tsrm_ls);
        else if (Z_TYPE_P(key) == IS_LONG) keys->push_back(static_cast<int64_t>(Z_LVAL_P(key)));
        else keys->push_back(json_text(std::string(Z_STRVAL_P(key), Z_STRLEN_P(key))));
        return true;
      },
      tsrm_ls);
  zval_ptr_dtor(&value);
}

}  // namespace

int command_fetch(const std::vector<std::string> &args, const CommandOptions &options) {
  Session session(options);
  int status = session.start();
  if (status >= 0) return status;
  Walk walk;
  session.request([&](void ***tsrm_ls) { fetch_body(args, options, session, &walk, tsrm_ls); });
  if (walk.missing) fprintf(stderr, "vorel: %s\n", miss_message(args, walk).c_str());
  if (!walk.error.empty()) fprintf(stderr, "vorel: %s\n", walk.error.c_str());
  return session.finish(walk.missing || !walk.error.empty());
}

int command_keys(const std::vector<std::string> &args, const CommandOptions &options) {
  Session session(options);
  int status = session.start();
  if (status >= 0) return status;
  Walk walk;
  Json keys = Json::array();
  session.request(
      [&](void ***tsrm_ls) { keys_body(args, options, session, &walk, &keys, tsrm_ls); });
  bool failed = true;
  if (walk.missing)
    fprintf(stderr, "vorel: %s\n", miss_message(args, walk).c_str());
  else if (walk.type != IS_ARRAY && walk.type != IS_OBJECT)
    fprintf(stderr, "vorel: '%s' is %s: it has no keys\n", walked_path(args).c_str(),
            type_phrase(walk.type));
  else
    failed = false;
  if (options.json && !failed) write_json(keys);
  return session.finish(failed);
}
