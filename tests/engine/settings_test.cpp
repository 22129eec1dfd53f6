// Settings: a module-like table on a per-thread record, the engine's change
// handlers, configured values, run-time changes and their undoing, per-thread
// copies, display, the core setting memory_limit, and the script facade's
// ini_set and ini_get.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "output.h"
#include "sapi.h"
#include "script.h"
#include "settings.h"
#include "values.h"

namespace {

// The probe table is registered and removed under this number. ATableWithATakenNameIsRefusedWhole
// uses kModule + 1 for its second table, so the two stay separate modules.
constexpr int kModule = 77;

// The record that the probe table's handlers write.
struct probe_settings {
  // Not owned by the record: the constructor stores a literal here, later OnUpdateString stores a
  // pointer to the entry's text, and ts_allocate_id is given no destructor that would free either.
  char *path;
  long size;
  zend_bool enabled;
  long count;
  long fixed;
  char *empty;
  // Lets a test check that each thread's record was constructed with that thread's own context.
  void ***made_for;  // the context the constructor was given
};

// Filled in by ts_allocate_id in register_probe. The constant table below is built before the id
// is known, so its entries carry the address of this variable and not its value.
ts_rsrc_id probe_settings_id;

const char *const kCtorText = "(ctor)";

// Values that no handler writes, so that a test sees whether a handler ran.
void probe_settings_ctor(void *record, void ***tsrm_ls) {
  probe_settings *r = static_cast<probe_settings *>(record);
  r->path = const_cast<char *>(kCtorText);
  r->size = -100;
  // Neither 0 nor 1, the two values the tests expect from OnUpdateBool.
  r->enabled = 7;
  r->count = -100;
  r->fixed = -100;
  r->empty = const_cast<char *>(kCtorText);
  r->made_for = tsrm_ls;
}

// Length without the terminating NUL, unlike name_length in the table, which counts it. A null
// text gives 0, which probe.empty needs because strlen may not be given a null pointer.
zend_uint text_length(const char *text) { return text ? static_cast<zend_uint>(strlen(text)) : 0; }

// The first two handler arguments say where to write: mh_arg1 carries a field's byte offset
// disguised as a pointer, mh_arg2 the address of the record's id. One handler can so serve every
// field of its type, on whichever thread it runs. The setting must be a string literal, because
// sizeof takes its length with the NUL: "probe.path" gives 11, not 10.
#define PROBE_SETTING(setting, who, handler, field, fallback, shown_by)                           \
  {.module_number = 0,                                                                            \
   .modifiable = who,                                                                             \
   .name = setting,                                                                               \
   .name_length = sizeof(setting),                                                                \
   .on_modify = handler,                                                                          \
   .mh_arg1 = (void *)offsetof(probe_settings, field),                                            \
   .mh_arg2 = (void *)&probe_settings_id,                                                         \
   .mh_arg3 = nullptr,                                                                            \
   .value = (char *)(fallback),                                                                   \
   .value_length = text_length(fallback),                                                         \
   .orig_value = nullptr,                                                                         \
   .orig_value_length = 0,                                                                        \
   .orig_modifiable = 0,                                                                          \
   .modified = 0,                                                                                 \
   .displayer = shown_by}

// The empty last element ends the table; no count is passed on registering, so it must stay last.
// The levels differ on purpose: probe.count is open to scripts only and probe.fixed to the system
// only, which the permission tests rely on.
const zend_ini_entry probe_entries[] = {
    PROBE_SETTING("probe.path", ZEND_INI_ALL, OnUpdateString, path, "/srv/probe", nullptr),
    PROBE_SETTING("probe.size", ZEND_INI_ALL, OnUpdateLongGEZero, size, "64K", nullptr),
    PROBE_SETTING("probe.enabled", ZEND_INI_ALL, OnUpdateBool, enabled, "1",
                  zend_ini_boolean_displayer_cb),
    PROBE_SETTING("probe.count", ZEND_INI_USER, OnUpdateLong, count, "10", nullptr),
    PROBE_SETTING("probe.fixed", ZEND_INI_SYSTEM, OnUpdateLong, fixed, "5", nullptr),
    PROBE_SETTING("probe.empty", ZEND_INI_ALL, OnUpdateString, empty, nullptr, nullptr),
    {},
};

// The context points at the thread's table of record pointers. Ids count from 1 and slots from 0,
// so id 1 lies in slot 0. The result belongs to the thread whose context is passed in.
probe_settings *record_of(void ***tsrm_ls) {
  return static_cast<probe_settings *>((*tsrm_ls)[probe_settings_id - 1]);
}

// The calling thread's value of a setting; "(none)" for no value, "(unknown)"
// for no such setting.
std::string value_of(const char *name, int orig = 0) {
  // Needed because a null result alone cannot tell a registered setting without a value, such as
  // probe.empty, from a name that was never registered.
  zend_bool exists = 0;
  const char *value =
      zend_ini_string_ex(name, static_cast<zend_uint>(strlen(name) + 1), orig, &exists);
  if (!exists) return "(unknown)";
  return value ? value : "(none)";
}

// Attempts a run-time change as a script would, unless who says otherwise. The name's length
// counts its NUL, to match name_length in the table, while the value's length does not. The value
// may not be null, since strlen reads it.
int change(const char *name, const char *value, void ***tsrm_ls, int who = ZEND_INI_USER) {
  return zend_alter_ini_entry_ex(name, static_cast<zend_uint>(strlen(name) + 1), value,
                                 static_cast<zend_uint>(strlen(value)), who,
                                 ZEND_INI_STAGE_RUNTIME, 0, tsrm_ls);
}

// A std::string may not be built from a null pointer, and comparing strings compares the
// characters where comparing char pointers would compare addresses.
std::string text(const char *s) { return s ? s : "(null)"; }

// Runs fn on a new thread that has started serving, then leaves the engine.
void on_engine_thread(const std::function<void(void ***)> &fn) {
  // An ASSERT that fails inside fn returns from fn only, so ts_free_thread still runs and the test
  // goes on after the join.
  std::thread worker([&fn] {
    // Gives this new thread its own context. It has to be called on the worker, not before the
    // thread is made, since the result depends on the calling thread.
    void ***ctx = static_cast<void ***>(ts_resource_ex(0, nullptr));
    zend_thread_startup(ctx);
    fn(ctx);
    // Releases the calling thread's records, so no pointer obtained from ctx may be used after fn
    // returns.
    ts_free_thread();
  });
  // Waiting here lets callers capture locals by reference, and makes what the worker wrote visible
  // to the checks that follow.
  worker.join();
}

// Global because the output callback is a plain function with no argument through which a string
// could be handed to it.
std::string captured;
void capture(const char *str, size_t length) { captured.append(str, length); }

class SettingsTest : public EngineTest {
 protected:
  // The order matters: unregistering needs the engine and tsrm_ls, which the base class handles
  // last. The output is reset as well, so that no later test writes into the capture.
  void TearDown() override {
    unregister();
    zend_set_output(nullptr);
    EngineTest::TearDown();
  }

  // The id has to exist before the entries are registered, because registering runs the handlers
  // and they write to the record found through that id. Configured values must be set before this
  // call for the same reason. The ASSERT leaves only this helper, not the calling test.
  void register_probe() {
    ts_allocate_id(&probe_settings_id, sizeof(probe_settings), probe_settings_ctor, nullptr);
    // Set before the entries are registered, so that unregister still frees the id if registering
    // fails.
    registered_ = true;
    ASSERT_EQ(zend_register_ini_entries(probe_entries, kModule, tsrm_ls), SUCCESS);
  }

  // Does nothing when no table is registered, so a test may call it itself and TearDown may call
  // it again. Entries go before the id, as their handlers refer to the record behind it.
  void unregister() {
    if (!registered_) return;
    zend_unregister_ini_entries(kModule, tsrm_ls);
    ts_free_id(probe_settings_id);
    registered_ = false;
  }

  probe_settings *record() { return record_of(tsrm_ls); }

  // Returns what displaying the entry writes. The type selects the value in force or the one from
  // before the run-time changes. An unknown name fails the test but still resets the output and
  // returns an empty text.
  std::string shown(const char *name, int type) {
    captured.clear();
    zend_set_output(capture);
    zend_ini_entry *entry =
        zend_ini_find_entry(name, static_cast<zend_uint>(strlen(name) + 1), tsrm_ls);
    EXPECT_NE(entry, nullptr) << name;
    if (entry) zend_ini_display_entry(entry, type);
    zend_set_output(nullptr);
    return captured;
  }

 private:
  bool registered_ = false;
};

TEST_F(SettingsTest, DefaultsReachTheRecordThroughTheHandlers) {
  register_probe();
  EXPECT_EQ(text(record()->path), "/srv/probe");
  // 64K is 64 * 1024 = 65536. The handler converts only for the record; the entry keeps the text
  // as written, which is why value_of still gives "64K" below.
  EXPECT_EQ(record()->size, 65536);
  EXPECT_EQ(record()->enabled, 1);
  EXPECT_EQ(record()->count, 10);
  EXPECT_EQ(record()->fixed, 5);
  EXPECT_EQ(record()->empty, nullptr) << "a setting without a value stores no text";
  EXPECT_EQ(record()->made_for, tsrm_ls);
  EXPECT_EQ(value_of("probe.size"), "64K");
  EXPECT_EQ(value_of("probe.empty"), "(none)");
  EXPECT_EQ(value_of("probe.nothing"), "(unknown)");
  EXPECT_TRUE(reports().empty());
}

TEST_F(SettingsTest, ConfiguredValuesWinOverTheDefaults) {
  // Configured values are taken up when the entries are registered, so all of these come before
  // register_probe. Here 2M becomes 2 * 1048576 = 2097152, and even probe.fixed accepts one, being
  // closed to scripts but not to configuration.
  zend_config_set("probe.path", "/etc/probe");
  zend_config_set("probe.size", "2M");
  zend_config_set("probe.enabled", "off");
  zend_config_set("probe.count", "-3");
  zend_config_set("probe.fixed", "9");
  zend_config_set("probe.empty", "set");
  register_probe();
  EXPECT_EQ(text(record()->path), "/etc/probe");
  EXPECT_EQ(record()->size, 2097152);
  EXPECT_EQ(record()->enabled, 0);
  EXPECT_EQ(record()->count, -3);
  EXPECT_EQ(record()->fixed, 9);
  EXPECT_EQ(text(record()->empty), "set");
  EXPECT_EQ(value_of("probe.size"), "2M");
  EXPECT_EQ(value_of("probe.enabled"), "off");
}

// No fixture, as the conversion needs no running engine. The expected values pin two different
// kinds of overflow: digits too long for long stop at LONG_MAX, while a suffix that scales past
// the range wraps round.
TEST(SettingsAtol, ReadsDecimalSizesWithSuffixesInLongWrapping) {
  struct Case {
    const char *text;
    long expected;
  };
  const Case cases[] = {
      {"256M", 268435456},
      {"1K", 1024},
      {"1k", 1024},
      {"3m", 3145728},
      {"1G", 1073741824},
#if LONG_IS_32_BITS
      {"2g", LONG_MIN},  // 2^31 wraps to the most negative integer
      {"4G", 0},         // 2^32 wraps to zero
      {"99999999999", LONG_MAX},  // the digits saturate before any scaling
#else
      {"2g", 2147483648L},
      {"4G", 4294967296L},
      {"8589934592G", LONG_MIN},  // 2^63 wraps to the most negative integer
      {"17179869184G", 0},        // 2^64 wraps to zero
      {"99999999999", 99999999999L},
      {"99999999999999999999", LONG_MAX},  // the digits saturate before any scaling
#endif
      {"-1", -1},
      {"-2K", -2048},
      {"0", 0},
      {"12abc", 12},  // the digits count, an unknown last letter is no suffix
      {"abc", 0},
      {"", 0},
      {" 42", 42},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zend_atol(c.text, static_cast<int>(strlen(c.text))), c.expected)
        << "'" << c.text << "'";
}

// The settings' reading: the same sizes, but what does not fit in long is
// refused instead of wrapped or saturated.
TEST(SettingsSize, RefusesSizesThatTheIntegerCannotHold) {
  struct Case {
    const char *text;
    bool fits;
    long expected;  // when it fits
  };
  // The cases sit on both sides of each limit. The range reaches one further below zero than
  // above, so with a 64-bit long -8589934592G, which is -2^63, fits while the same size without
  // the sign does not.
  const Case cases[] = {
      {"256M", true, 268435456},
      {"-1", true, -1},
      {"12abc", true, 12},
      {"", true, 0},
#if LONG_IS_32_BITS
      {"2047M", true, 2146435072},  // the largest whole number of mebibytes
      {"2097151K", true, 2147482624},
      {"2147483647", true, LONG_MAX},
      {"-2G", true, LONG_MIN},  // exactly the most negative integer
      {"2G", false, 0},         // 2^31
      {"2048M", false, 0},
      {"4G", false, 0},  // would wrap to 0
      {"8G", false, 0},
      {"2147483648", false, 0},
      {"99999999999", false, 0},
      {"-3G", false, 0},
#else
      {"2047M", true, 2146435072},
      {"2G", true, 2147483648L},
      {"8G", true, 8589934592L},
      {"8589934591G", true, 9223372035781033984L},  // the largest whole number of gibibytes
      {"9223372036854775807", true, LONG_MAX},
      {"-8589934592G", true, LONG_MIN},  // exactly the most negative integer
      {"8589934592G", false, 0},         // 2^63
      {"17179869184G", false, 0},        // would wrap to 0
      {"9223372036854775808", false, 0},
      {"-8589934593G", false, 0},
#endif
      {"99999999999999999999", false, 0},  // beyond even 64 bits
  };
  for (const Case &c : cases) {
    // A marker that no case expects as its result. After a refusal it must still be there: the
    // function reports failure and leaves the caller's variable alone.
    long result = 12345;
    EXPECT_EQ(ini_size_to_long(c.text, static_cast<int>(strlen(c.text)), &result), c.fits)
        << "'" << c.text << "'";
    EXPECT_EQ(result, c.fits ? c.expected : 12345) << "'" << c.text << "'";
  }
}

TEST_F(SettingsTest, OnUpdateLongGEZeroRefusesNegativeConfiguredValuesAndTheDefaultApplies) {
  struct Case {
    const char *configured;
    long record;
    const char *value;
  };
  const Case cases[] = {
      {"256M", 268435456, "256M"}, {"1K", 1024, "1K"},   {"0", 0, "0"},
      {"12abc", 12, "12abc"},
#if LONG_IS_32_BITS
      {"2g", 65536, "64K"},  // too large: refused
      {"4G", 65536, "64K"},  // too large, not 0: refused
#else
      {"2g", 2147483648L, "2g"},
      {"8589934592G", 65536, "64K"},   // too large: refused
      {"17179869184G", 65536, "64K"},  // too large, not 0: refused
#endif
      {"-1", 65536, "64K"},  // negative: refused
  };
  // Each case needs a fresh registration, because a configured value is read only then.
  // Unregistering at the end frees the names and the id for the next round, and the next
  // zend_config_set replaces the configured text.
  for (const Case &c : cases) {
    zend_config_set("probe.size", c.configured);
    register_probe();
    EXPECT_EQ(record()->size, c.record) << "configured '" << c.configured << "'";
    // The text has to fall back together with the number. For "-1" the record holds 65536 and the
    // setting reads "64K"; a setting still reading "-1" would contradict what is in force.
    EXPECT_EQ(value_of("probe.size"), c.value) << "configured '" << c.configured << "'";
    unregister();
  }
}

TEST_F(SettingsTest, OnUpdateBoolReadsNumbersAndWordsInAnyCase) {
  struct Case {
    const char *text;
    zend_bool expected;
  };
  // "2" shows that any of these nonzero numbers is stored as 1, not as itself. "onion" shows that
  // a word has to match whole: starting with "on" does not make it true.
  const Case cases[] = {
      {"1", 1},    {"0", 0},     {"2", 1},     {"on", 1},    {"ON", 1},     {"On", 1},
      {"off", 0},  {"OFF", 0},   {"yes", 1},   {"YES", 1},   {"Yes", 1},    {"no", 0},
      {"NO", 0},   {"true", 1},  {"TRUE", 1},  {"tRuE", 1},  {"false", 0},  {"False", 0},
      {"", 0},     {"onion", 0},
  };
  register_probe();
  for (const Case &c : cases) {
    record()->enabled = 9;  // neither value: shows whether the handler wrote
    ASSERT_EQ(change("probe.enabled", c.text, tsrm_ls), SUCCESS) << "'" << c.text << "'";
    EXPECT_EQ(record()->enabled, c.expected) << "'" << c.text << "'";
    // The handler and the displayer each turn the setting into a yes or no; this holds them to the
    // same answer for every spelling.
    EXPECT_EQ(shown("probe.enabled", ZEND_INI_DISPLAY_ACTIVE), c.expected ? "On" : "Off")
        << "'" << c.text << "'";
  }
}

TEST_F(SettingsTest, ARunTimeChangeNeedsTheUserLevelAndIsUndoneAtDeactivate) {
  register_probe();
  struct Case {
    const char *name;
    const char *value;
    bool accepted;
    const char *reason;
  };
  // The refusals have different causes: the level, the handler's own check, and a name that does
  // not exist. Each accepted name occurs once, so the value read before its change is also its
  // original value.
  const Case cases[] = {
      {"probe.path", "/tmp/x", true, "modifiable by all"},
      {"probe.count", "42", true, "modifiable by scripts"},
      {"probe.fixed", "6", false, "system level only"},
      {"probe.size", "-5", false, "the handler refuses a negative size"},
      {"probe.size", by_long_width("2g", "8589934592G"), false, "the size wraps negative"},
      {"probe.nothing", "1", false, "no such setting"},
  };
  for (const Case &c : cases) {
    // Read before the change, as a refused one must leave exactly this. For probe.nothing it is
    // "(unknown)" both before and after.
    std::string before = value_of(c.name);
    EXPECT_EQ(change(c.name, c.value, tsrm_ls), c.accepted ? SUCCESS : FAILURE) << c.reason;
    EXPECT_EQ(value_of(c.name), c.accepted ? c.value : before) << c.reason;
    if (c.accepted) { EXPECT_EQ(value_of(c.name, 1), before) << c.reason; }
  }
  EXPECT_EQ(text(record()->path), "/tmp/x");
  EXPECT_EQ(record()->count, 42);
  EXPECT_EQ(record()->fixed, 5) << "a refused change reached the record";
  EXPECT_EQ(record()->size, 65536) << "a refused change reached the record";

  // Undoing has to run the handlers again, not just put the texts back: the record is checked as
  // well as the values.
  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(text(record()->path), "/srv/probe");
  EXPECT_EQ(record()->count, 10);
  EXPECT_EQ(value_of("probe.path"), "/srv/probe");
  EXPECT_EQ(value_of("probe.count"), "10");
  // The refused settings are checked too, so an attempt that failed may not leave its entry marked
  // as modified.
  for (const char *name : {"probe.path", "probe.count", "probe.fixed", "probe.size"})
    EXPECT_EQ(zend_ini_find_entry(name, static_cast<zend_uint>(strlen(name) + 1), tsrm_ls)
                  ->modified,
              0)
        << name;
}

TEST_F(SettingsTest, TheSystemLevelMayChangeWhatScriptsMayNot) {
  register_probe();
  EXPECT_EQ(change("probe.fixed", "6", tsrm_ls, ZEND_INI_USER), FAILURE);
  EXPECT_EQ(change("probe.fixed", "6", tsrm_ls, ZEND_INI_SYSTEM), SUCCESS);
  EXPECT_EQ(record()->fixed, 6);
  // The levels are not a ranking in which the system may do everything: an entry accepts just the
  // levels it names, and probe.count names only the user level.
  EXPECT_EQ(change("probe.count", "1", tsrm_ls, ZEND_INI_SYSTEM), FAILURE)
      << "probe.count is for scripts only";
  // The undoing covers changes made at the system level as well as those made by scripts.
  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(record()->fixed, 5);
}

TEST_F(SettingsTest, SeveralChangesAreUndoneToTheValueBeforeAllOfThem) {
  register_probe();
  ASSERT_EQ(change("probe.path", "/a", tsrm_ls), SUCCESS);
  ASSERT_EQ(change("probe.path", "/b", tsrm_ls), SUCCESS);
  // The record points at the entry's own text: had a change freed the text
  // still in use, this read would touch freed memory (the sanitizer build
  // shows it).
  EXPECT_EQ(text(record()->path), "/b");
  // The original is saved at the first change and kept through the second. Were it saved each
  // time, this would give "/a" and the undoing below would stop there.
  EXPECT_EQ(value_of("probe.path", 1), "/srv/probe");
  ASSERT_EQ(change("probe.size", "1K", tsrm_ls), SUCCESS);
  // A refusal keeps the value in force just before it, here 1K or 1024, and does not fall back to
  // the default of 64K.
  EXPECT_EQ(change("probe.size", "-1", tsrm_ls), FAILURE);
  EXPECT_EQ(record()->size, 1024) << "a refused change undid the accepted one";
  EXPECT_EQ(value_of("probe.size"), "1K");

  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(text(record()->path), "/srv/probe");
  EXPECT_EQ(record()->size, 65536);
  EXPECT_EQ(value_of("probe.size"), "64K");
  // Undoing twice changes nothing more.
  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(text(record()->path), "/srv/probe");
}

TEST_F(SettingsTest, EachNewThreadGetsTheConfiguredValuesThroughTheHandlers) {
  zend_config_set("probe.path", "/etc/conf");
  // Too large for long, so refused: the default applies.
  zend_config_set("probe.size", by_long_width("2g", "8589934592G"));
  zend_config_set("probe.enabled", "no");
  zend_config_set("probe.fixed", "12");
  register_probe();
  // The second round starts a thread after the first has freed its own copies, so it would notice
  // if that had taken configured texts or entries that later threads need.
  for (int round = 0; round < 2; round++)
    on_engine_thread([&](void ***ctx) {
      probe_settings *r = record_of(ctx);
      EXPECT_NE(r, record()) << "the thread shares the main thread's record";
      // The constructor ran for this thread's context, and the handlers then replaced its markers
      // with the configured values checked below.
      EXPECT_EQ(r->made_for, ctx);
      EXPECT_EQ(text(r->path), "/etc/conf");
      EXPECT_EQ(r->size, 65536);
      EXPECT_EQ(r->enabled, 0);
      EXPECT_EQ(r->count, 10);
      EXPECT_EQ(r->fixed, 12);
      EXPECT_EQ(r->empty, nullptr);
      EXPECT_EQ(value_of("probe.size"), "64K");
    });
}

TEST_F(SettingsTest, AChangeOnOneThreadIsNotSeenOnAnother) {
  register_probe();
  ASSERT_EQ(change("probe.path", "/main", tsrm_ls), SUCCESS);
  on_engine_thread([&](void ***ctx) {
    // The main thread's "/main" is already in force, yet the worker starts from the registered
    // value: a new thread does not inherit another thread's run-time changes.
    EXPECT_EQ(text(record_of(ctx)->path), "/srv/probe");
    EXPECT_EQ(value_of("probe.path"), "/srv/probe");
    ASSERT_EQ(change("probe.path", "/worker", ctx), SUCCESS);
    ASSERT_EQ(change("probe.count", "3", ctx), SUCCESS);
    EXPECT_EQ(text(record_of(ctx)->path), "/worker");
    // Undoes the worker's changes only. The main thread's "/main" has to survive this, as the
    // checks after the join show.
    zend_ini_deactivate(ctx);
    EXPECT_EQ(text(record_of(ctx)->path), "/srv/probe");
  });
  EXPECT_EQ(text(record()->path), "/main");
  EXPECT_EQ(value_of("probe.path"), "/main");
  EXPECT_EQ(record()->count, 10);
  EXPECT_EQ(value_of("probe.count"), "10");
  // A thread that leaves with a change in force frees it (the sanitizer
  // build shows a leak otherwise).
  on_engine_thread([&](void ***ctx) { change("probe.path", "/left", ctx); });
  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(text(record()->path), "/srv/probe");
}

TEST_F(SettingsTest, DisplayShowsBooleansAsOnOffAndOtherValuesAsTheyAre) {
  register_probe();
  EXPECT_EQ(shown("probe.enabled", ZEND_INI_DISPLAY_ACTIVE), "On");
  EXPECT_EQ(shown("probe.path", ZEND_INI_DISPLAY_ACTIVE), "/srv/probe");
  EXPECT_EQ(shown("probe.size", ZEND_INI_DISPLAY_ACTIVE), "64K");
  // A setting without a value is displayed as this text. The same is expected further down for one
  // that was changed to an empty string.
  EXPECT_EQ(shown("probe.empty", ZEND_INI_DISPLAY_ACTIVE), "no value");
  ASSERT_EQ(change("probe.enabled", "off", tsrm_ls), SUCCESS);
  ASSERT_EQ(change("probe.path", "/x", tsrm_ls), SUCCESS);
  ASSERT_EQ(change("probe.empty", "", tsrm_ls), SUCCESS);
  EXPECT_EQ(shown("probe.enabled", ZEND_INI_DISPLAY_ACTIVE), "Off");
  // The original goes through the boolean displayer too, so its stored "1" is shown as "On" and
  // not as it is written.
  EXPECT_EQ(shown("probe.enabled", ZEND_INI_DISPLAY_ORIG), "On");
  EXPECT_EQ(shown("probe.path", ZEND_INI_DISPLAY_ACTIVE), "/x");
  EXPECT_EQ(shown("probe.path", ZEND_INI_DISPLAY_ORIG), "/srv/probe");
  EXPECT_EQ(shown("probe.empty", ZEND_INI_DISPLAY_ACTIVE), "no value");
  zend_ini_deactivate(tsrm_ls);
}

TEST_F(SettingsTest, UnregisteringRemovesTheTable) {
  register_probe();
  unregister();
  for (const char *name : {"probe.path", "probe.size", "probe.enabled", "probe.empty"}) {
    EXPECT_EQ(zend_ini_find_entry(name, static_cast<zend_uint>(strlen(name) + 1), tsrm_ls),
              nullptr)
        << name;
    EXPECT_EQ(value_of(name), "(unknown)") << name;
  }
  EXPECT_EQ(change("probe.path", "/x", tsrm_ls), FAILURE);
  // A thread started after the removal must not get the entries either, so they have to be gone
  // from what new threads are given, not just from this thread's table.
  on_engine_thread([](void ***) { EXPECT_EQ(value_of("probe.path"), "(unknown)"); });
  EXPECT_EQ(value_of("memory_limit"), "128M") << "another module's setting went too";
  // The names are free again.
  register_probe();
  EXPECT_EQ(text(record()->path), "/srv/probe");
  EXPECT_TRUE(reports().empty());
}

TEST_F(SettingsTest, ATableWithATakenNameIsRefusedWhole) {
  register_probe();
  // The free name stands before the taken one on purpose. Adding entries one by one until the
  // clash would leave probe.fresh behind; the table has to be refused as a whole.
  const zend_ini_entry clashing[] = {
      PROBE_SETTING("probe.fresh", ZEND_INI_ALL, OnUpdateLong, count, "1", nullptr),
      PROBE_SETTING("probe.path", ZEND_INI_ALL, OnUpdateString, path, "/other", nullptr),
      {},
  };
  EXPECT_EQ(zend_register_ini_entries(clashing, kModule + 1, tsrm_ls), FAILURE);
  EXPECT_EQ(value_of("probe.fresh"), "(unknown)");
  EXPECT_EQ(value_of("probe.path"), "/srv/probe");
  // probe.fresh writes to the same field as probe.count, so had its handler run before the
  // refusal, this would be 1.
  EXPECT_EQ(record()->count, 10) << "a refused table's handler ran";
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, E_CORE_WARNING);
  EXPECT_NE(got[0].message.find("probe.path"), std::string::npos) << got[0].message;
}

TEST_F(SettingsTest, MemoryLimitSetsTheCoreGlobalAndTheAllocatorsLimit) {
  EXPECT_EQ(value_of("memory_limit"), "128M");
  // 128M is 128 * 1048576 = 134217728. The handler has to set both the core global and the
  // allocator's own limit, so the two are checked in pairs throughout.
  EXPECT_EQ(PG(memory_limit), 134217728);
  EXPECT_EQ(zend_memory_limit(tsrm_ls), 134217728u);

  ASSERT_EQ(change("memory_limit", "-1", tsrm_ls), SUCCESS);
  EXPECT_EQ(PG(memory_limit), -1);
  EXPECT_EQ(zend_memory_limit(tsrm_ls), SIZE_MAX) << "-1 is no limit at all";

  ASSERT_EQ(change("memory_limit", "1M", tsrm_ls), SUCCESS);
  EXPECT_EQ(zend_memory_limit(tsrm_ls), 1048576u);
  // The block asks for 2097152 bytes against a limit of 1048576. The allocation ends in a fatal
  // error that guarded turns into false, so efree is not reached.
  EXPECT_FALSE(guarded(tsrm_ls, [&] { efree(emalloc(2 * 1048576)); }))
      << "the allocator did not enforce the new limit";
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message,
            "Allowed memory size of 1048576 bytes exhausted (tried to allocate 2097152 bytes)");

  // The raised or lowered limit must reach the allocator again on undoing, or later requests on
  // this thread would run under the 1M set here.
  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(PG(memory_limit), 134217728);
  EXPECT_EQ(zend_memory_limit(tsrm_ls), 134217728u);
}

// Not a SettingsTest, because the value must be configured before the engine starts: memory_limit
// is registered by the startup itself. The test therefore starts and stops the engine on its own.
TEST(SettingsMemoryLimit, AConfiguredLimitReachesEveryThread) {
  zend_config_set("memory_limit", "-1");
  zend_engine_startup();
  void ***tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  EXPECT_EQ(PG(memory_limit), -1);
  EXPECT_EQ(zend_memory_limit(tsrm_ls), SIZE_MAX);
  on_engine_thread([](void ***ctx) {
    // PG finds the thread's globals through a variable with exactly this name, so the context is
    // given it here.
    void ***tsrm_ls = ctx;
    EXPECT_EQ(PG(memory_limit), -1);
    EXPECT_EQ(zend_memory_limit(tsrm_ls), SIZE_MAX);
  });
  zend_engine_shutdown();
  // Configuration ends with the engine, so the unlimited memory set here does not carry over into
  // whatever starts the engine next in this process.
  EXPECT_EQ(zend_config_get("memory_limit"), nullptr) << "configuration outlived the engine";
}

TEST(SettingsMemoryLimit, TheHostsConfigurationReachesTheCoreSettings) {
  ReportLog log;
  log.install();
  {
    // The inner block destroys the host before the log is uninstalled, so reports made while it
    // shuts down still go to the log.
    Host host;
    host.configure("memory_limit", "256M");
    ASSERT_TRUE(host.startup());
    long seen = 0;
    size_t limit = 0;
    EXPECT_TRUE(host.request([&](void ***tsrm_ls) {
      seen = PG(memory_limit);
      limit = zend_memory_limit(tsrm_ls);
    }));
    EXPECT_EQ(seen, 268435456);
    EXPECT_EQ(limit, 268435456u);
    // seen already holds the right number from the request above, so this line matters only if the
    // worker stores a different one.
    host.on_thread([&](void ***tsrm_ls) { seen = PG(memory_limit); });
    EXPECT_EQ(seen, 268435456) << "a worker thread missed the configured limit";
    EXPECT_EQ(host.last_leaks().blocks, 0u);
  }
  log.uninstall();
}

// The host program's -c starts the engine with the file's values, and a -d
// for the same setting comes after; a configured text set again must reach
// the handler, not be rewritten under the entry that points at it.
TEST(SettingsMemoryLimit, ConfiguringASettingAgainAfterStartRunsItsHandler) {
  struct Case {
    const char *first;
    const char *again;
    long expected;
  };
  // The leading zeros make the second text longer without changing its number, 1048576. In the
  // last case the number stays the same and only the spelling changes, so value_of has to show the
  // new text while the limit remains 268435456.
  const Case cases[] = {
      {"512M", "2M", 2097152},  // a shorter text, written over the first one
      {"512M", "00000000000000000001048576", 1048576},  // a longer one, moved elsewhere
      {"256M", "256m", 268435456},
  };
  ReportLog log;
  log.install();
  for (const Case &c : cases) {
    Host host;
    host.configure("memory_limit", c.first);
    void ***tsrm_ls = host.context();  // the engine starts with the first value
    EXPECT_EQ(value_of("memory_limit"), c.first);
    // The engine is already running here, so storing the text is not enough: the entry and the
    // global on this thread have to follow at once.
    host.configure("memory_limit", c.again);
    EXPECT_EQ(value_of("memory_limit"), c.again) << c.first << " then " << c.again;
    EXPECT_EQ(PG(memory_limit), c.expected) << c.first << " then " << c.again;
    long on_worker = 0;
    // A thread started after the second configuring must get the newer value, not the one the
    // engine was started with.
    host.on_thread([&](void ***ctx) {
      void ***tsrm_ls = ctx;
      on_worker = PG(memory_limit);
    });
    EXPECT_EQ(on_worker, c.expected) << c.first << " then " << c.again;
  }
  log.uninstall();
}

TEST_F(SettingsTest, ScriptIniSetReturnsTheOldValueAsAStringOrFalse) {
  register_probe();
  struct Case {
    const char *name;
    const char *value;
    const char *old;  // NULL: false is returned
    const char *now;  // the value afterwards, NULL: ini_get gives false
  };
  // The cases run in order on one thread and build on each other: the second returns "/new"
  // because the first set it. The refused memory_limit expects "256M" to stay, set by the case
  // before it. For probe.empty the old value is an empty string, not false, since false stands for
  // a refusal.
  const Case cases[] = {
      {"probe.path", "/new", "/srv/probe", "/new"},
      {"probe.path", "/newer", "/new", "/newer"},
      {"probe.count", "7", "10", "7"},
      {"probe.empty", "x", "", "x"},
      {"memory_limit", "256M", "128M", "256M"},
      // Too large for the integer: refused.
      {"memory_limit", by_long_width("8G", "8589934592G"), nullptr, "256M"},
      {"probe.size", "-1", nullptr, "64K"},   // the handler refuses
      {"probe.fixed", "1", nullptr, "5"},     // system level only
      {"probe.unknown", "1", nullptr, nullptr},  // no such setting
  };
  for (const Case &c : cases) {
    zval *old = script_ini_set(c.name, c.value, tsrm_ls);
    if (c.old) {
      ASSERT_EQ(Z_TYPE_P(old), IS_STRING) << c.name << "=" << c.value;
      EXPECT_EQ(std::string(Z_STRVAL_P(old), Z_STRLEN_P(old)), c.old) << c.name;
    } else {
      // The type is checked before the value, because an empty string and false are different
      // answers to a script.
      ASSERT_EQ(Z_TYPE_P(old), IS_BOOL) << c.name << "=" << c.value;
      EXPECT_EQ(Z_BVAL_P(old), 0) << c.name;
    }
    // Each returned value belongs to the caller and is released here, as is the one from
    // script_ini_get below.
    zval_ptr_dtor(&old);
    zval *now = script_ini_get(c.name, tsrm_ls);
    if (c.now) {
      ASSERT_EQ(Z_TYPE_P(now), IS_STRING) << c.name;
      EXPECT_EQ(std::string(Z_STRVAL_P(now), Z_STRLEN_P(now)), c.now) << c.name;
    } else {
      ASSERT_EQ(Z_TYPE_P(now), IS_BOOL) << c.name;
      EXPECT_EQ(Z_BVAL_P(now), 0) << c.name;
    }
    zval_ptr_dtor(&now);
  }
  // The allocator still has the accepted 256M, or 256 * 1048576 = 268435456, although a later
  // change to memory_limit was refused.
  EXPECT_EQ(zend_memory_limit(tsrm_ls), 268435456u);
  // Changes made through the script functions are undone like those made directly, and the
  // allocator's limit goes back with the setting.
  zend_ini_deactivate(tsrm_ls);
  EXPECT_EQ(value_of("probe.path"), "/srv/probe");
  EXPECT_EQ(zend_memory_limit(tsrm_ls), 134217728u);
}

}  // namespace
