// Settings. The registry holds one entry per registered setting with its
// configured value; each thread copies the registry into its own table when
// it starts serving, and run-time changes touch only that copy.
#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "errors.h"
#include "hash.h"
#include "info.h"
#include "memory.h"
#include "output.h"

namespace {

// Process-wide: the registered entries (a persistent table of zend_ini_entry
// records, by name) and the host's configuration texts.
HashTable *registry = nullptr;

// Entries point at configured texts, so a text never changes or moves once
// set: setting a name again adds a new text (a deque keeps its elements in
// place) and the old one lives on until shutdown.
struct configured_texts {
  // Holds the latest text for each name. The pointers lead into texts, so this map owns nothing.
  std::map<std::string, const char *> by_name;
  std::deque<std::string> texts;
};
configured_texts *configuration = nullptr;

// Id 0 asks for the context itself rather than one record. The lookup creates the calling thread's
// storage if it has none yet, so this works before any other engine call on the thread.
void ***startup_context() { return static_cast<void ***>(ts_resource_ex(0, nullptr)); }

HashTable *new_entry_table(void ***tsrm_ls) {
  (void)tsrm_ls;
  HashTable *table = static_cast<HashTable *>(malloc(sizeof(HashTable)));
  if (!table) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  // The table gets no destructor, so destroying it frees the stored records but not the texts they
  // point at. The last argument makes it persistent: it lives outside the request heap and
  // outlasts requests.
  _zend_hash_init(table, 32, nullptr, nullptr, 1);
  return table;
}

void free_entry_table(HashTable *table, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_hash_destroy(table);
  free(table);
}

// Creates the calling thread's table on first use. Plain lookups read EG(ini_directives) directly
// instead, so that looking up a name does not create a table.
HashTable *thread_table(void ***tsrm_ls) {
  if (!EG(ini_directives)) EG(ini_directives) = new_entry_table(tsrm_ls);
  return EG(ini_directives);
}

// name_length counts the terminating zero, as in sizeof("memory_limit"), which is 13. A length
// from strlen would miss the entry. A null table counts as an empty one.
zend_ini_entry *find_in(HashTable *table, const char *name, zend_uint name_length,
                        void ***tsrm_ls) {
  (void)tsrm_ls;
  void *found;
  if (!table || zend_hash_find(table, name, name_length, &found) != 0) return nullptr;
  return static_cast<zend_ini_entry *>(found);
}

// An entry without a handler accepts every value. The length passed on leaves out the terminating
// zero, unlike name_length, and a null value is passed with length 0.
int run_handler(zend_ini_entry *entry, char *value, int stage, void ***tsrm_ls) {
  if (!entry->on_modify) return SUCCESS;
  zend_uint length = value ? static_cast<zend_uint>(strlen(value)) : 0;
  return entry->on_modify(entry, value, length, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                          stage, tsrm_ls);
}

// Gives a freshly registered entry its first value: the configured text when
// the handler accepts it, otherwise the default.
void apply_first_value(zend_ini_entry *entry, void ***tsrm_ls) {
  const char *configured = zend_config_get(entry->name);
  // The handler judges the text before it is stored, so a refused text leaves the registered
  // default in entry->value for the call below.
  if (configured && run_handler(entry, const_cast<char *>(configured), ZEND_INI_STAGE_STARTUP,
                                tsrm_ls) == SUCCESS) {
    entry->value = const_cast<char *>(configured);
    entry->value_length = static_cast<zend_uint>(strlen(configured));
    return;
  }
  // entry->value already holds the default, so the handler runs just to carry it into the thread's
  // record. Its result is not used.
  run_handler(entry, entry->value, ZEND_INI_STAGE_STARTUP, tsrm_ls);
}

// Puts an entry back to the value it had before run-time changes, freeing
// the change's copy of the text.
void restore_entry(zend_ini_entry *entry, void ***tsrm_ls) {
  if (!entry->modified) return;
  // The handler must run before the free below: OnUpdateString keeps the pointer it is given, so
  // the thread's record points at the changed text until the handler stores the original one.
  run_handler(entry, entry->orig_value, ZEND_INI_STAGE_DEACTIVATE, tsrm_ls);
  if (entry->value != entry->orig_value) free(entry->value);
  entry->value = entry->orig_value;
  entry->value_length = entry->orig_value_length;
  entry->modifiable = entry->orig_modifiable;
  entry->modified = 0;
}

// Frees a run-time change's copy of the text without running the handler:
// used when the entry goes away, when the records that handlers write may be
// gone already.
void discard_change(zend_ini_entry *entry) {
  if (entry->modified && entry->value != entry->orig_value) free(entry->value);
  // For an entry that was never changed orig_value is still null, so value becomes null too. Call
  // this just for entries that are about to be removed.
  entry->value = entry->orig_value;
  entry->modified = 0;
}

// Finds the field a handler writes: mh_arg2 points at the variable holding the record's id, and
// mh_arg1 is the field's byte offset carried in a pointer. The id is read at each call because it
// is assigned at run time.
void *thread_record(void *mh_arg1, void *mh_arg2, void ***tsrm_ls) {
  // Ids start at 1 and the context's array at 0, hence id - 1 below.
  ts_rsrc_id id = *static_cast<ts_rsrc_id *>(mh_arg2);
  return static_cast<char *>((*tsrm_ls)[id - 1]) + reinterpret_cast<size_t>(mh_arg1);
}

bool text_is(const char *value, zend_uint length, const char *word) {
  return length == strlen(word) && strncasecmp(value, word, length) == 0;
}

// The words on, yes and true count in any letter case and must match in full. Other text is read
// as a number, so "2" and "-1" are true, while "off", "0" and an empty text are false.
zend_bool text_to_bool(const char *value, zend_uint length) {
  if (!value) return 0;
  if (text_is(value, length, "on") || text_is(value, length, "yes") ||
      text_is(value, length, "true"))
    return 1;
  return atoi(value) != 0;
}

ZEND_INI_MH(OnChangeMemoryLimit) {
  (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
  // A null value keeps -1, meaning no limit, whereas an empty text is parsed to 0. "128M" becomes
  // 134217728.
  long limit = -1;
  if (new_value && !ini_size_to_long(new_value, static_cast<int>(new_value_length), &limit))
    return FAILURE;
  PG(memory_limit) = limit;
  // The limit is widened with its sign: -1 means no limit at all.
  return zend_set_memory_limit(static_cast<size_t>(static_cast<intptr_t>(PG(memory_limit))));
}

// The empty last element ends the list, since registration stops at a null name. name_length
// includes the terminating zero but value_length does not, so "128M" has length 4.
const zend_ini_entry core_settings[] = {
    {.module_number = 0,
     .modifiable = ZEND_INI_ALL,
     .name = "memory_limit",
     .name_length = sizeof("memory_limit"),
     .on_modify = OnChangeMemoryLimit,
     .mh_arg1 = nullptr,
     .mh_arg2 = nullptr,
     .mh_arg3 = nullptr,
     .value = const_cast<char *>("128M"),
     .value_length = sizeof("128M") - 1,
     .orig_value = nullptr,
     .orig_value_length = 0,
     .orig_modifiable = 0,
     .modified = 0,
     .displayer = nullptr},
    {},
};

}  // namespace

void zend_config_set(const char *name, const char *value) {
  if (!configuration) configuration = new configured_texts();
  configuration->texts.emplace_back(value);
  // Replaces the pointer for this name. Entries that took the earlier text keep using it until the
  // configuration is applied again.
  configuration->by_name[name] = configuration->texts.back().c_str();
}

const char *zend_config_get(const char *name) {
  if (!configuration) return nullptr;
  auto found = configuration->by_name.find(name);
  return found == configuration->by_name.end() ? nullptr : found->second;
}

// Reads a leading decimal integer and scales it by the last character, so "8K" gives 8192. Text
// without digits gives 0. The text must be zero-terminated, because strtoll does not look at
// str_len. On failure *result is left unset.
bool ini_size_to_long(const char *str, int str_len, long *result) {
  if (!str || str_len <= 0) {
    *result = 0;
    return true;
  }
  // The digits and the suffix's factor in 64 bits, then one range check:
  // what the engine's integer cannot hold is refused, never wrapped.
  errno = 0;
  long long value = strtoll(str, nullptr, 10);
  // strtoll reports overflow only through errno and does not clear it on success, which is why
  // errno is zeroed first.
  if (errno == ERANGE) return false;
  long long factor = 1;
  switch (str[str_len - 1]) {
    case 'g':
    case 'G':
      factor = 1024LL * 1024 * 1024;
      break;
    case 'm':
    case 'M':
      factor = 1024LL * 1024;
      break;
    case 'k':
    case 'K':
      factor = 1024;
      break;
    default:
      break;
  }
  // Dividing the limits avoids overflowing in the check itself. With a 64-bit long and the suffix
  // G, LONG_MAX / factor is 8589934591, so 8589934591G passes and 8589934592G is refused.
  if (value > LONG_MAX / factor || value < LONG_MIN / factor) return false;
  *result = static_cast<long>(value * factor);
  return true;
}

long zend_atol(const char *str, int str_len) {
  if (!str || str_len <= 0) return 0;
  // The engine reads the digits as its integer (strtol saturates at the
  // range of long) and then scales by the suffix, wrapping.
  unsigned long value = static_cast<unsigned long>(strtol(str, nullptr, 10));
  // The cases fall through on purpose: G multiplies by 1024 three times, M twice and K once, so
  // "2M" gives 2097152. The arithmetic is unsigned because signed overflow would be undefined.
  switch (str[str_len - 1]) {
    case 'g':
    case 'G':
      value *= 1024;
      [[fallthrough]];
    case 'm':
    case 'M':
      value *= 1024;
      [[fallthrough]];
    case 'k':
    case 'K':
      value *= 1024;
      break;
    default:
      break;
  }
  return static_cast<long>(value);
}

void settings_startup(void) {
  void ***tsrm_ls = startup_context();
  // The registry must exist before the core settings are registered, as registration stores each
  // entry there as well as in this thread's table.
  registry = new_entry_table(tsrm_ls);
  zend_register_ini_entries(core_settings, 0, tsrm_ls);
}

// The order matters: entries point into the configured texts, so the thread's table and the
// registry go first and the texts last. Just the calling thread's table is released here, so other
// threads call settings_thread_shutdown themselves.
void settings_shutdown(void) {
  void ***tsrm_ls = startup_context();
  settings_thread_shutdown(tsrm_ls);
  if (registry) free_entry_table(registry, tsrm_ls);
  registry = nullptr;
  delete configuration;
  configuration = nullptr;
}

// Calls visit with every entry of table, in the table's order. visit must
// not remove entries.
template <typename Visit>
static void for_each_entry(HashTable *table, Visit visit) {
  // The position is kept outside the table, so a walk does not disturb the table's own internal
  // pointer.
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos))
    visit(static_cast<zend_ini_entry *>(data));
}

void settings_thread_startup(void ***tsrm_ls) {
  // A thread that already has a table, such as the one that registered the settings, keeps it.
  // Copying again would meet names that are already present.
  if (EG(ini_directives) || !registry) return;
  HashTable *table = thread_table(tsrm_ls);
  for_each_entry(registry, [&](zend_ini_entry *entry) {
    void *stored;
    _zend_hash_add_or_update(table, entry->name, entry->name_length, entry,
                             sizeof(zend_ini_entry), &stored, HASH_ADD);
    // Each handler writes this thread's record, so it runs again here.
    run_handler(static_cast<zend_ini_entry *>(stored), entry->value, ZEND_INI_STAGE_STARTUP,
                tsrm_ls);
  });
}

void settings_thread_shutdown(void ***tsrm_ls) {
  HashTable *table = EG(ini_directives);
  if (!table) return;
  // The run-time copies must be freed first, since destroying the table does not free the texts.
  for_each_entry(table, discard_change);
  free_entry_table(EG(ini_directives), tsrm_ls);
  EG(ini_directives) = nullptr;
}

int zend_register_ini_entries(const zend_ini_entry *ini_entry, int module_number,
                              void ***tsrm_ls) {
  HashTable *table = thread_table(tsrm_ls);
  // All names are checked before anything is stored, so one name that is already registered
  // refuses the whole list and leaves the registry as it was.
  for (const zend_ini_entry *p = ini_entry; p->name; p++)
    if (find_in(registry, p->name, p->name_length, tsrm_ls)) {
      zend_error(E_CORE_WARNING, "Setting '%s' is already registered", p->name);
      return FAILURE;
    }
  for (const zend_ini_entry *p = ini_entry; p->name; p++) {
    zend_ini_entry entry = *p;
    entry.module_number = module_number;
    entry.orig_value = nullptr;
    entry.modified = 0;
    void *stored;
    _zend_hash_add_or_update(table, entry.name, entry.name_length, &entry, sizeof entry,
                             &stored, HASH_ADD);
    zend_ini_entry *current = static_cast<zend_ini_entry *>(stored);
    // This works on the record inside the thread's table, so the registry copy made next carries
    // the accepted configured text or the default.
    apply_first_value(current, tsrm_ls);
    // Threads that start later begin from the value chosen here.
    _zend_hash_add_or_update(registry, current->name, current->name_length, current,
                             sizeof *current, nullptr, HASH_ADD);
  }
  return SUCCESS;
}

static void remove_module_entries(HashTable *table, int module_number) {
  HashPosition pos;
  void *data;
  zend_hash_internal_pointer_reset_ex(table, &pos);
  while (zend_hash_get_current_data_ex(table, &data, &pos) == 0) {
    zend_ini_entry *entry = static_cast<zend_ini_entry *>(data);
    // The position moves on before the deletion, which frees the element it would otherwise still
    // stand on.
    zend_hash_move_forward_ex(table, &pos);
    if (entry->module_number != module_number) continue;
    discard_change(entry);
    zend_hash_del_key_or_index(table, entry->name, entry->name_length, 0, HASH_DEL_KEY);
  }
}

void zend_unregister_ini_entries(int module_number, void ***tsrm_ls) {
  if (EG(ini_directives)) remove_module_entries(EG(ini_directives), module_number);
  if (registry) remove_module_entries(registry, module_number);
}

zend_ini_entry *zend_ini_find_entry(const char *name, zend_uint name_length, void ***tsrm_ls) {
  return find_in(EG(ini_directives), name, name_length, tsrm_ls);
}

// Changes a setting for the calling thread until zend_ini_deactivate. modify_type must share a bit
// with the entry's modifiable mask. force_change skips that test, but the handler can still
// refuse.
int zend_alter_ini_entry_ex(const char *name, zend_uint name_length, const char *new_value,
                            zend_uint new_value_length, int modify_type, int stage,
                            int force_change, void ***tsrm_ls) {
  zend_ini_entry *entry = zend_ini_find_entry(name, name_length, tsrm_ls);
  if (!entry) return FAILURE;
  if (!force_change && !(entry->modifiable & modify_type)) return FAILURE;
  // The entry needs its own zero-terminated copy, as the caller's text may be shorter-lived and
  // need not end in a zero.
  char *copy = static_cast<char *>(malloc(new_value_length + 1));
  if (!copy) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  memcpy(copy, new_value, new_value_length);
  copy[new_value_length] = '\0';
  // The handler sees the new text while the old one is still allocated. If it refuses, the copy is
  // dropped and the entry stays unchanged.
  if (entry->on_modify &&
      entry->on_modify(entry, copy, new_value_length, entry->mh_arg1, entry->mh_arg2,
                       entry->mh_arg3, stage, tsrm_ls) != SUCCESS) {
    free(copy);
    return FAILURE;
  }
  // Just the first change saves the original. With "128M" changed to "64M" and then "32M",
  // orig_value stays "128M" and the "64M" copy is freed.
  if (!entry->modified) {
    entry->orig_value = entry->value;
    entry->orig_value_length = entry->value_length;
    entry->orig_modifiable = entry->modifiable;
    entry->modified = 1;
  } else if (entry->value != entry->orig_value) {
    free(entry->value);
  }
  entry->value = copy;
  entry->value_length = new_value_length;
  return SUCCESS;
}

// The returned text still belongs to the entry: a later change or restore can free it, so callers
// must neither free nor keep it. exists tells an unknown name from a setting whose value is null.
char *zend_ini_string_ex(const char *name, zend_uint name_length, int orig, zend_bool *exists) {
  TSRMLS_FETCH();
  zend_ini_entry *entry = zend_ini_find_entry(name, name_length, tsrm_ls);
  if (exists) *exists = entry != nullptr;
  if (!entry) return nullptr;
  return orig && entry->modified ? entry->orig_value : entry->value;
}

void zend_ini_deactivate(void ***tsrm_ls) {
  HashTable *table = EG(ini_directives);
  if (!table) return;
  for_each_entry(table, [&](zend_ini_entry *entry) { restore_entry(entry, tsrm_ls); });
}

void zend_ini_display_entry(zend_ini_entry *entry, int type) {
  if (entry->displayer) {
    entry->displayer(entry, type);
    return;
  }
  const char *value =
      type == ZEND_INI_DISPLAY_ORIG && entry->modified ? entry->orig_value : entry->value;
  ZEND_PUTS(value && *value ? value : "no value");
}

// Stores the pointer, not a copy, so the text must stay alive until the handler runs again with
// another one.
ZEND_INI_MH(OnUpdateString) {
  (void)entry, (void)new_value_length, (void)mh_arg3, (void)stage;
  *static_cast<char **>(thread_record(mh_arg1, mh_arg2, tsrm_ls)) = new_value;
  return SUCCESS;
}

ZEND_INI_MH(OnUpdateLong) {
  (void)entry, (void)mh_arg3, (void)stage;
  long value;
  if (!ini_size_to_long(new_value, static_cast<int>(new_value_length), &value)) return FAILURE;
  *static_cast<long *>(thread_record(mh_arg1, mh_arg2, tsrm_ls)) = value;
  return SUCCESS;
}

// Like OnUpdateLong, but "-1" is refused too. The record is written after both tests, so a refused
// text leaves the old number in place.
ZEND_INI_MH(OnUpdateLongGEZero) {
  (void)entry, (void)mh_arg3, (void)stage;
  long value;
  if (!ini_size_to_long(new_value, static_cast<int>(new_value_length), &value) || value < 0)
    return FAILURE;
  *static_cast<long *>(thread_record(mh_arg1, mh_arg2, tsrm_ls)) = value;
  return SUCCESS;
}

ZEND_INI_MH(OnUpdateBool) {
  (void)entry, (void)mh_arg3, (void)stage;
  *static_cast<zend_bool *>(thread_record(mh_arg1, mh_arg2, tsrm_ls)) =
      text_to_bool(new_value, new_value_length);
  return SUCCESS;
}

ZEND_INI_DISP(zend_ini_boolean_displayer_cb) {
  bool orig = type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified;
  const char *value = orig ? ini_entry->orig_value : ini_entry->value;
  zend_uint length = orig ? ini_entry->orig_value_length : ini_entry->value_length;
  ZEND_PUTS(text_to_bool(value, length) ? "On" : "Off");
}

static void apply_configuration_to(HashTable *table, void ***tsrm_ls) {
  for_each_entry(table, [&](zend_ini_entry *entry) {
    const char *configured = zend_config_get(entry->name);
    // A changed entry is skipped because its value is a run-time copy and orig_value must stay
    // what it was. An equal text is skipped to spare the handler a needless call.
    if (!configured || entry->modified || (entry->value && strcmp(entry->value, configured) == 0))
      return;
    if (run_handler(entry, const_cast<char *>(configured), ZEND_INI_STAGE_STARTUP, tsrm_ls) !=
        SUCCESS)
      return;
    entry->value = const_cast<char *>(configured);
    entry->value_length = static_cast<zend_uint>(strlen(configured));
  });
}

void zend_ini_apply_configuration(void ***tsrm_ls) {
  HashTable *table = thread_table(tsrm_ls);
  apply_configuration_to(table, tsrm_ls);
  // The registry follows what this thread accepted.
  for_each_entry(table, [&](zend_ini_entry *entry) {
    zend_ini_entry *shared = find_in(registry, entry->name, entry->name_length, tsrm_ls);
    // The value of a changed entry is a copy that this thread will free, so it must not reach the
    // registry. Other values are defaults or configured texts, which outlive the thread's table.
    if (shared && !entry->modified) {
      shared->value = entry->value;
      shared->value_length = entry->value_length;
    }
  });
}

void display_ini_entries(zend_module_entry *module) {
  TSRMLS_FETCH();
  HashTable *table = EG(ini_directives);
  if (!table || !module) return;
  bool any = false;
  for_each_entry(table, [&](zend_ini_entry *entry) {
    if (entry->module_number != module->module_number) return;
    // The header waits for the first matching entry, so a module without settings prints no table
    // at all.
    if (!any) {
      php_info_print_table_start();
      php_info_print_table_header(3, "Directive", "Local Value", "Master Value");
      any = true;
    }
    // Cells written as they are shown, so that each displayer prints its
    // own form.
    ZEND_PUTS(entry->name);
    ZEND_PUTS(" => ");
    zend_ini_display_entry(entry, ZEND_INI_DISPLAY_ACTIVE);
    ZEND_PUTS(" => ");
    zend_ini_display_entry(entry, ZEND_INI_DISPLAY_ORIG);
    ZEND_PUTS("\n");
  });
  if (any) php_info_print_table_end();
}

// Goes through zend_atol, so suffixes count and a too large result wraps instead of failing. An
// unknown name and a null value both give 0.
long zend_ini_long(const char *name, zend_uint name_length, int orig) {
  char *value = zend_ini_string(name, name_length, orig);
  return value ? zend_atol(value, static_cast<int>(strlen(value))) : 0;
}

char *zend_ini_string(const char *name, zend_uint name_length, int orig) {
  zend_bool exists = 0;
  return zend_ini_string_ex(name, name_length, orig, &exists);
}
