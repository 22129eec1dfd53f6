// Classes: method tables built from a module's rows, subclasses and what
// they inherit, visibility of methods and constructors, declared properties
// and their visibility, interned strings, and the serialization routines
// that refuse.
#include "classes.h"

#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using namespace std::string_literals;

// Both entries are filled by register_classes(), which has to run before a test or a method body
// reads them. spawn() also depends on sealed_ce to make its object.
zend_class_entry *widget_ce = nullptr;
zend_class_entry *sealed_ce = nullptr;

// Widget: methods of every visibility, one by-reference parameter, and a
// method that reaches the private one from inside the class.
PHP_METHOD(Widget, __construct) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  (void)tsrm_ls;
}

// Its result of 7 comes back from callSecret() as 70, which shows that the private method itself
// ran and that its value passed through the inside call.
PHP_METHOD(Widget, secret) {
  (void)ht, (void)return_value_ptr, (void)this_ptr, (void)return_value_used, (void)tsrm_ls;
  ZVAL_LONG(return_value, 7);
}

PHP_METHOD(Widget, shared) {
  (void)ht, (void)return_value_ptr, (void)this_ptr, (void)return_value_used, (void)tsrm_ls;
  ZVAL_LONG(return_value, 8);
}

// Leaves return_value as it found it. The method tables below reuse this handler wherever a row
// only needs something to point at, so giving it an effect would change Dup, BadBag, Guarded and
// Zone too.
PHP_METHOD(Widget, plain) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  (void)tsrm_ls;
}

// callSecret(): calls $this->secret() from inside the class.
PHP_METHOD(Widget, callSecret) {
  (void)ht, (void)return_value_ptr, (void)return_value_used;
  // The lookup happens while callSecret() is the running method, so the calling scope is Widget
  // and a private method is within reach. The capitals also show that the handler ignores letter
  // case; the length 6 leaves out the terminating zero.
  zend_function *fn = Z_OBJ_HT_P(this_ptr)->get_method(&this_ptr, const_cast<char *>("SECRET"), 6,
                                                       nullptr, tsrm_ls);
  // The caller owns the result, so the number is read out first and the release comes last.
  zval *result = zend_call_method_args(this_ptr, fn, 0, nullptr, tsrm_ls);
  ZVAL_LONG(return_value, Z_LVAL_P(result) * 10);
  zval_ptr_dtor(&result);
}

// takeRef(&$x): sets the caller's variable to 42.
PHP_METHOD(Widget, takeRef) {
  (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  // The argument is optional: without one the parser succeeds and leaves slot as it was, so the
  // null start value is what tells that there is nothing to write to.
  zval **slot = nullptr;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "|Z", &slot) == FAILURE || !slot) return;
  // The old value has to be freed before the number overwrites it. The test passes the string
  // "before", whose text would otherwise be lost without a release.
  zval_dtor(*slot);
  ZVAL_LONG(*slot, 42);
}

// The last argument is the number of required parameters: 0 here, 1 for arginfo_ref. The short
// form used for arginfo_undeclared names no number, and then every parameter counts as required,
// so Widget::__construct is expected to show 2 of 2.
ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO(arginfo_undeclared, 0)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_ref, 0, 0, 1)
ZEND_ARG_INFO(1, target)
ZEND_END_ARG_INFO()

const zend_function_entry widget_methods[] = {
    PHP_ME(Widget, __construct, arginfo_undeclared, ZEND_ACC_PUBLIC)
    PHP_ME(Widget, secret, arginfo_none, ZEND_ACC_PRIVATE | ZEND_ACC_FINAL)
    PHP_ME(Widget, shared, arginfo_none, ZEND_ACC_PROTECTED)
    PHP_ME(Widget, plain, arginfo_none, 0)
    PHP_ME(Widget, callSecret, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_ME(Widget, takeRef, arginfo_ref, ZEND_ACC_PUBLIC)
    PHP_FE_END};

// The two names differ only in letter case. Method tables are keyed by lower-cased name, so the
// second row collides with the first, and the report gives the second row's spelling, Dup::PLAIN.
const zend_function_entry duplicate_methods[] = {
    PHP_ME(Widget, plain, arginfo_none, ZEND_ACC_PUBLIC)
    ZEND_FENTRY(PLAIN, zim_Widget_plain, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_FE_END};

// Bag declares count() final, so a subclass registered with this row has to be refused.
const zend_function_entry overriding_methods[] = {
    ZEND_FENTRY(count, zim_Widget_plain, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_FE_END};

// Sealed: a private constructor, and spawn(), which makes a Sealed from
// inside the class.
PHP_METHOD(Sealed, __construct) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  (void)tsrm_ls;
  // The log is the only trace the constructor leaves.
  // ConstructorsOutOfReachAreFatalAlsoForSubclasses reads it to tell a constructor that ran from
  // an object merely made.
  bag_calls.push_back("Sealed::__construct");
}

// Making the object and running its constructor are separate steps, since object_init_ex() calls
// no constructor. get_constructor() checks the calling scope, which is Sealed here, so it hands
// out the private constructor that it refuses to outside code.
PHP_METHOD(Sealed, spawn) {
  (void)ht, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  object_init_ex(return_value, sealed_ce);
  zend_function *constructor = Z_OBJ_HT_P(return_value)->get_constructor(return_value, tsrm_ls);
  zval *result = zend_call_method_args(return_value, constructor, 0, nullptr, tsrm_ls);
  zval_ptr_dtor(&result);
}

const zend_function_entry sealed_methods[] = {
    PHP_ME(Sealed, __construct, arginfo_none, ZEND_ACC_PRIVATE | ZEND_ACC_FINAL)
    PHP_ME(Sealed, spawn, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_FE_END};

// The handler is borrowed from Widget::plain. Only the protected flag matters, because the test
// expects construction to be refused before a handler could run.
const zend_function_entry guarded_methods[] = {
    ZEND_FENTRY(__construct, zim_Widget_plain, arginfo_none, ZEND_ACC_PROTECTED)
    PHP_FE_END};

// Secretive: declared properties of every visibility, and reveal(), which
// reads the private one from inside the class.
PHP_METHOD(Secretive, reveal) {
  (void)ht, (void)return_value_ptr, (void)return_value_used;
  // The property is read under its plain name. With Secretive as the running scope, the handler
  // resolves that name to the private property, even when the object is a SecretChild that has a
  // dynamic property of the same name.
  zval *member = script_string("hidden", tsrm_ls);
  zval *value = Z_OBJ_HT_P(this_ptr)->read_property(this_ptr, member, BP_VAR_R, nullptr, tsrm_ls);
  // Copying value and type alone would leave two zvals pointing at one string. zval_copy_ctor()
  // then gives the return value a text of its own, so that each can be released separately.
  return_value->value = value->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(value);
  zval_copy_ctor(return_value);
  zval_ptr_dtor(&member);
}

const zend_function_entry secretive_methods[] = {
    PHP_ME(Secretive, reveal, arginfo_none, ZEND_ACC_PUBLIC) PHP_FE_END};

// Zone@A[: methods whose names take 63, 64 and 65 characters, and digits(),
// which gives its integer arguments as digits in order ("123" for 1, 2, 3).
zend_class_entry *zone_ce = nullptr;

// Reads the arguments straight from the call frame instead of parsing them, so the text shows what
// the call laid down there. The arguments must be integers, as the type is not checked; single
// digits keep one character per argument, so a lost or swapped one is visible.
PHP_METHOD(Zone, digits) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zend_call_frame *frame = EG(current_call);
  std::string text;
  for (int i = 0; i < ht; i++) text += std::to_string(Z_LVAL_P(frame->args[i]));
  // The text is duplicated into request memory because the std::string ends with this function
  // while the return value lives on.
  ZVAL_STRINGL_OWNED(return_value, estrndup(text.data(), (zend_uint)text.size()), (int)text.size());
}

// One capital at each end and length - 2 letters between: 63 gives "A", 61 times "m" and "Z". The
// ends are the first and last capitals of the alphabet, where a wrong range check in the lowering
// would show.
std::string zone_method_name(size_t length) { return "A" + std::string(length - 2, 'm') + "Z"; }

// These strings must stand before zone_methods and live as long as it does: the rows keep their
// c_str() pointers, and objects in one source file are initialized in the order they are defined.
const std::string zone_method_names[] = {zone_method_name(63), zone_method_name(64),
                                         zone_method_name(65)};

// The long names are made at run time, so their rows are spelled out field by field; PHP_ME makes
// its name from a token in the source.
const zend_function_entry zone_methods[] = {
    {zone_method_names[0].c_str(), zim_Widget_plain, arginfo_none, 0, ZEND_ACC_PUBLIC},
    {zone_method_names[1].c_str(), zim_Widget_plain, arginfo_none, 0, ZEND_ACC_PUBLIC},
    {zone_method_names[2].c_str(), zim_Widget_plain, arginfo_none, 0, ZEND_ACC_PUBLIC},
    PHP_ME(Zone, digits, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_FE_END};

// The fixture registers every class the tests use and keeps the outcome of the refused
// registrations. GoogleTest makes a new fixture for each test, so refused starts empty each time.
class ClassesTest : public ScriptTest {
 protected:
  // Parents are registered before the classes that extend them: the bag classes before BadBag,
  // Sealed before SealedChild, Secretive before SecretChild. One ce serves as the template
  // throughout, set up anew by INIT_CLASS_ENTRY for each class.
  void register_classes(void ***tsrm_ls) override {
    register_bag_classes(tsrm_ls);
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "Widget", widget_methods);
    widget_ce = zend_register_internal_class(&ce, tsrm_ls);

    INIT_CLASS_ENTRY(ce, "Sealed", sealed_methods);
    // The routines are set between INIT_CLASS_ENTRY and the registration, which works from the
    // template. SealedChild is given none of its own, so finding them there later shows that they
    // were inherited.
    ce.serialize = zend_class_serialize_deny;
    ce.unserialize = zend_class_unserialize_deny;
    sealed_ce = zend_register_internal_class(&ce, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "SealedChild", nullptr);
    zend_register_internal_class_ex(&ce, sealed_ce, nullptr, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "Guarded", guarded_methods);
    zend_register_internal_class(&ce, tsrm_ls);

    // In ASCII "@" stands just before "A" and "[" just after "Z". A lowering that sets the
    // lower-case bit on every character would turn them into "`" and "{", and the lookups of such
    // names below would then wrongly succeed.
    INIT_CLASS_ENTRY(ce, "Zone@A[", zone_methods);
    zone_ce = zend_register_internal_class(&ce, tsrm_ls);
    // The name has 64 characters, the first length that no longer fits the 63 lowered on the
    // stack.
    INIT_CLASS_ENTRY(ce, "AlongClassNameThatTakesSixtyFourCharactersToSpellOutInFullZzzzzZ", nullptr);
    zend_register_internal_class(&ce, tsrm_ls);

    INIT_CLASS_ENTRY(ce, "Secretive", secretive_methods);
    zend_class_entry *secretive = zend_register_internal_class(&ce, tsrm_ls);
    // The lengths leave out the terminating zero: 4 for "open", 7 for "guarded", 6 for "hidden".
    zend_declare_property_string(secretive, "open", 4, "o", ZEND_ACC_PUBLIC, tsrm_ls);
    zend_declare_property_long(secretive, "guarded", 7, 1, ZEND_ACC_PROTECTED, tsrm_ls);
    zend_declare_property_string(secretive, "hidden", 6, "h", ZEND_ACC_PRIVATE, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "SecretChild", nullptr);
    // Here the parent is named instead of passed as an entry, and in lower case although it was
    // registered as "Secretive".
    zend_class_entry *child = zend_register_internal_class_ex(&ce, nullptr, "secretive", tsrm_ls);
    // Only "guarded" is declared again, with 2 in place of 1. "hidden" is left alone, so the child
    // carries the parent's private property and no declared one of its own by that name.
    zend_declare_property_long(child, "guarded", 7, 2, ZEND_ACC_PROTECTED, tsrm_ls);

    // Registrations that must be refused, with what each one reported.
    reports();
    INIT_CLASS_ENTRY(ce, "Dup", duplicate_methods);
    // The registration is evaluated before refusal() is entered, so the reports gathered there are
    // the ones it caused. The order of these calls is the order of the expected list in
    // RefusedRegistrationsSayWhyAndRegisterNothing.
    refused.push_back(refusal(zend_register_internal_class(&ce, tsrm_ls)));
    INIT_CLASS_ENTRY(ce, "BadBag", overriding_methods);
    refused.push_back(refusal(zend_register_internal_class_ex(&ce, bag_ce, nullptr, tsrm_ls)));
    INIT_CLASS_ENTRY(ce, "Impl", nullptr);
    refused.push_back(refusal(zend_register_internal_class_ex(&ce, spl_ce_Countable, nullptr, tsrm_ls)));
    INIT_CLASS_ENTRY(ce, "FinalOne", nullptr);
    // The flag goes into the template before registration. FinalOne itself must register, because
    // its entry is the parent that Heir is refused for.
    ce.ce_flags = ZEND_ACC_FINAL_CLASS;
    zend_class_entry *final_one = zend_register_internal_class(&ce, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "Heir", nullptr);
    refused.push_back(refusal(zend_register_internal_class_ex(&ce, final_one, nullptr, tsrm_ls)));
    INIT_CLASS_ENTRY(ce, "Orphan", nullptr);
    refused.push_back(refusal(zend_register_internal_class_ex(&ce, nullptr, "Ghost", tsrm_ls)));
    // This collides with Widget, registered above, since class names are compared without regard
    // to letter case.
    INIT_CLASS_ENTRY(ce, "widget", nullptr);
    refused.push_back(refusal(zend_register_internal_class(&ce, tsrm_ls)));
  }

  // Turns one registration's outcome into text: a null entry adds nothing and leaves just the
  // messages, while a class that registered after all puts "registered" and its name in front, so
  // the comparison fails and names it.
  std::string refusal(zend_class_entry *ce) {
    std::string text = ce ? "registered " + std::string(ce->name) : "";
    for (const Report &r : reports()) text += r.message;
    return text;
  }

  std::vector<std::string> refused;
};

// The rows are looked up in mixed letter case. Two of them show flags that the table adds: "plain"
// was given 0 and becomes public, and "__construct" gains the constructor flag.
TEST_F(ClassesTest, MethodTableIsBuiltFromTheRowsWithScopeFlagsAndArguments) {
  void ***tsrm_ls = context();
  struct {
    const char *name;
    zend_uint flags;
    zend_uint num_args, required;
  } rows[] = {{"__construct", ZEND_ACC_PUBLIC | ZEND_ACC_CTOR, 2, 2},
              {"SECRET", ZEND_ACC_PRIVATE | ZEND_ACC_FINAL, 0, 0},
              {"shared", ZEND_ACC_PROTECTED, 0, 0},
              {"plain", ZEND_ACC_PUBLIC, 0, 0},
              {"takeref", ZEND_ACC_PUBLIC, 1, 1}};
  for (const auto &row : rows) {
    zend_function *fn = zend_find_method(widget_ce, row.name, (int)strlen(row.name), tsrm_ls);
    ASSERT_NE(fn, nullptr) << row.name;
    EXPECT_EQ(fn->common.fn_flags, row.flags) << row.name;
    EXPECT_EQ(fn->common.scope, widget_ce) << row.name;
    EXPECT_EQ(fn->common.num_args, row.num_args) << row.name;
    EXPECT_EQ(fn->common.required_num_args, row.required) << row.name;
  }
  zend_function *take_ref = zend_find_method(widget_ce, "takeRef", 7, tsrm_ls);
  // The first element of an arginfo array describes the function as a whole, so the parameters
  // begin one element later.
  EXPECT_EQ(take_ref->common.arg_info, arginfo_ref + 1) << "the parameter rows, header excluded";
  EXPECT_STREQ(take_ref->common.function_name, "takeRef");
  // Index 5 is takeRef's row in widget_methods. Rows inserted before it shift the index.
  EXPECT_NE(take_ref->common.function_name, widget_methods[5].fname) << "the table owns its names";
  EXPECT_EQ(widget_ce->constructor, zend_find_method(widget_ce, "__construct", 11, tsrm_ls));
  EXPECT_EQ(widget_ce->__tostring, nullptr);
  EXPECT_EQ(zend_hash_num_elements(&widget_ce->function_table), 6);
  // By a lower-cased name and its hash: the same method, and only for the
  // lower-cased name.
  EXPECT_EQ(zend_find_method_key(widget_ce, "takeref", 8, zend_hash_constant("takeref", 8), tsrm_ls),
            take_ref);
  // The key length 8 counts the terminating zero, unlike the 7 given to zend_find_method(). This
  // lookup does no lowering, so "takeRef" misses although its hash is correct for that spelling.
  EXPECT_EQ(zend_find_method_key(widget_ce, "takeRef", 8, zend_hash_constant("takeRef", 8), tsrm_ls),
            nullptr);
}

// Class and method names are lowered on the stack up to 63 characters and
// in a block of their own past that. Every capital is lowered, A and Z too;
// the characters beside them stay as they are.
TEST_F(ClassesTest, ClassAndMethodNamesOfAnyLengthAreFoundInAnyLetterCase) {
  void ***tsrm_ls = context();
  const struct {
    const char *name;
    int result;
  } classes[] = {{"zONE@a[", SUCCESS},
                 {"ZONE@A[", SUCCESS},
                 {"zone`a[", FAILURE},
                 {"zone@a{", FAILURE},
                 {"ALONGCLASSNAMETHATTAKESSIXTYFOURCHARACTERSTOSPELLOUTINFULLZZZZZZ", SUCCESS}};
  zend_class_entry **found = nullptr;
  for (const auto &c : classes)
    EXPECT_EQ(zend_lookup_class(c.name, (int)strlen(c.name), &found, tsrm_ls), c.result) << c.name;
  for (size_t length : {63, 64, 65}) {
    // The letter case is the reverse of the registered name throughout, so every character has to
    // be lowered on one side or the other. The name found must still have its registered spelling.
    std::string called = "a" + std::string(length - 2, 'M') + "z";
    zend_function *fn = zend_find_method(zone_ce, called.c_str(), (int)length, tsrm_ls);
    ASSERT_NE(fn, nullptr) << called;
    EXPECT_EQ(fn->common.function_name, zone_method_name(length));
  }
}

// A method call with few arguments keeps them on the stack, a longer one in
// request memory: each arrives whole and in order.
TEST_F(ClassesTest, MethodCallsOfEveryLengthPassEveryArgument) {
  // The calls pass 8, 9 and 10 arguments. The first two lead with their highest digit and the last
  // counts down, so each expected text shows a dropped, repeated or shifted argument.
  std::vector<std::string> got;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *zone = script_new("Zone@A[", {}, tsrm_ls);
    zval *n[10];
    for (int i = 0; i < 10; i++) n[i] = script_long(i, tsrm_ls);
    got.push_back(take_string(
        script_method(zone, "digits", {n[7], n[0], n[1], n[2], n[3], n[4], n[5], n[6]}, tsrm_ls),
        tsrm_ls));
    got.push_back(take_string(
        script_method(zone, "digits", {n[8], n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]},
                      tsrm_ls),
        tsrm_ls));
    got.push_back(take_string(script_method(zone, "digits",
                                            {n[9], n[8], n[7], n[6], n[5], n[4], n[3], n[2], n[1], n[0]},
                                            tsrm_ls),
                              tsrm_ls));
    // The test holds its own reference to each number across all three calls, so they are released
    // only here.
    for (zval *z : n) zval_ptr_dtor(&z);
    zval_ptr_dtor(&zone);
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"70123456", "801234567", "9876543210"}));
}

TEST_F(ClassesTest, RefusedRegistrationsSayWhyAndRegisterNothing) {
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "Function registration failed - duplicate name - Dup::PLAIN",
                         "Cannot override final method Bag::count()",
                         "Class Impl cannot extend from interface Countable",
                         "Class Heir may not inherit from final class (FinalOne)",
                         "Class 'Ghost' not found",
                         "Cannot redeclare class widget",
                     }));
  void ***tsrm_ls = context();
  zend_class_entry **found;
  // "widget" is not in this list: that name does resolve, to the Widget class that caused the
  // refusal.
  for (const char *name : {"Dup", "BadBag", "Impl", "Heir", "Orphan"})
    EXPECT_EQ(zend_lookup_class(name, (int)strlen(name), &found, tsrm_ls), FAILURE) << name;
}

TEST_F(ClassesTest, SubclassInheritsMethodsRoutinesAndInterfaces) {
  void ***tsrm_ls = context();
  zend_class_entry **found = nullptr;
  // BigBag comes from the bag classes and is looked up by its lower-cased name.
  ASSERT_EQ(zend_lookup_class("bigbag", 6, &found, tsrm_ls), SUCCESS);
  zend_class_entry *big = *found;
  EXPECT_EQ(big->parent, bag_ce);
  EXPECT_EQ(big->create_object, bag_ce->create_object);
  zend_function *count = zend_find_method(big, "count", 5, tsrm_ls);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->common.scope, bag_ce) << "an inherited method keeps its class";
  // The handler is compared, while the line above checks the scope: the inherited method runs the
  // same code and still belongs to Bag.
  EXPECT_EQ(count->common.handler, zend_find_method(bag_ce, "count", 5, tsrm_ls)->common.handler);
  EXPECT_EQ(big->constructor, zend_find_method(big, "__construct", 11, tsrm_ls));
  EXPECT_TRUE(instanceof_function(big, zend_ce_arrayaccess, tsrm_ls));
  EXPECT_TRUE(instanceof_function(big, spl_ce_Countable, tsrm_ls));
  EXPECT_TRUE(instanceof_function(big, bag_ce, tsrm_ls));
  EXPECT_FALSE(instanceof_function(bag_ce, big, tsrm_ls));
  EXPECT_FALSE(instanceof_function(big, zend_ce_traversable, tsrm_ls));
  ASSERT_EQ(zend_lookup_class("SealedChild", 11, &found, tsrm_ls), SUCCESS);
  EXPECT_EQ((*found)->serialize, zend_class_serialize_deny);
  EXPECT_EQ((*found)->unserialize, zend_class_unserialize_deny);
  EXPECT_EQ(zend_exception_get_default(tsrm_ls)->parent, nullptr);
  EXPECT_TRUE(instanceof_function(bag_error_ce, zend_exception_get_default(tsrm_ls), tsrm_ls));
}

TEST_F(ClassesTest, MethodsOutOfReachAreFatalAndReachableFromInsideTheClass) {
  // The start values differ from the expected 70, 42 and false, so a request body that stops early
  // cannot pass by accident.
  long inside = 0, ref_value = 0;
  bool ref_flag = true;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *widget = script_new("Widget", {}, tsrm_ls);
    inside = take_long(script_method(widget, "callSecret", {}, tsrm_ls), tsrm_ls);
    zval *variable = script_string("before", tsrm_ls);
    zval *result = script_method(widget, "takeRef", {variable}, tsrm_ls);
    zval_ptr_dtor(&result);
    // The type is checked first, because reading the integer of a variable that is still a string
    // would give a meaningless number; -1 marks that case.
    ref_value = Z_TYPE_P(variable) == IS_LONG ? Z_LVAL_P(variable) : -1;
    ref_flag = Z_ISREF_P(variable);
    zval_ptr_dtor(&variable);
    zval_ptr_dtor(&widget);
  }));
  EXPECT_EQ(inside, 70);
  EXPECT_EQ(ref_value, 42) << "a by-reference parameter writes the caller's variable";
  EXPECT_FALSE(ref_flag) << "with the call over, the variable is a plain value again";

  struct {
    const char *method;
    const char *report;
  } cases[] = {
      {"secret", "Fatal error: Call to private method Widget::secret() from context ''\n"},
      {"shared", "Fatal error: Call to protected method Widget::shared() from context ''\n"},
  };
  for (const auto &c : cases) {
    const char *method = c.method;
    // The call ends the request body with a fatal error, so no release follows it. The context in
    // the report is empty because the call comes from outside any class.
    EXPECT_FALSE(fatal_request([method](void ***tsrm_ls) {
      zval *widget = script_new("Widget", {}, tsrm_ls);
      script_method(widget, method, {}, tsrm_ls);
    }));
    EXPECT_EQ(report_text(), c.report);
  }
}

TEST_F(ClassesTest, ConstructorsOutOfReachAreFatalAlsoForSubclasses) {
  struct {
    const char *class_name;
    const char *report;
  } cases[] = {
      {"Sealed", "Fatal error: Call to private Sealed::__construct() from invalid context\n"},
      {"SealedChild", "Fatal error: Call to private Sealed::__construct() from invalid context\n"},
      {"Guarded", "Fatal error: Call to protected Guarded::__construct() from invalid context\n"},
  };
  for (const auto &c : cases) {
    const char *class_name = c.class_name;
    EXPECT_FALSE(fatal_request([class_name](void ***tsrm_ls) { script_new(class_name, {}, tsrm_ls); }));
    EXPECT_EQ(report_text(), c.report);
  }
  // Discards what the log holds, so that the comparison at the end sees only the calls of the
  // request below.
  take_bag_calls();
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *sealed = zend_alloc_zval();
    object_init_ex(sealed, sealed_ce);  // made from C: no constructor runs
    zval *spawned = script_method(sealed, "spawn", {}, tsrm_ls);
    EXPECT_TRUE(script_instanceof(spawned, "Sealed", tsrm_ls));
    zval_ptr_dtor(&spawned);
    zval_ptr_dtor(&sealed);
  }));
  // Exactly one entry is expected: the object made from C logs nothing, and the one from spawn()
  // logs its constructor call.
  EXPECT_EQ(take_bag_calls(), std::vector<std::string>{"Sealed::__construct"})
      << "inside the class the private constructor runs";
}

// The order of creation matters, since the dumps expect the object as #1 and the child as #2. The
// property reads and the write also come before the dumps, so that the dynamic property shows in
// the child's.
TEST_F(ClassesTest, DeclaredPropertiesStartWithTheirDefaultsUnderTheirKeys) {
  std::string dump, child_dump, revealed, child_revealed;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *object = script_new("Secretive", {}, tsrm_ls);
    zval *child = script_new("SecretChild", {}, tsrm_ls);
    EXPECT_EQ(take_string(script_prop_read(object, "open", tsrm_ls), tsrm_ls), "o");
    EXPECT_FALSE(script_isset_prop(object, "guarded", tsrm_ls)) << "quietly out of reach";
    EXPECT_FALSE(script_isset_prop(object, "hidden", tsrm_ls));
    revealed = take_string(script_method(object, "reveal", {}, tsrm_ls), tsrm_ls);
    // reveal() belongs to Secretive and so reads that class's private "hidden", although the
    // object is a SecretChild.
    child_revealed = take_string(script_method(child, "reveal", {}, tsrm_ls), tsrm_ls);
    // A parent's private property is no property of the subclass's: from
    // outside, the name is free for a dynamic one.
    EXPECT_EQ(take_type(script_prop_read(child, "hidden", tsrm_ls), tsrm_ls), IS_NULL);
    EXPECT_EQ(report_text(), "Notice: Undefined property: SecretChild::$hidden\n");
    zval *mine = script_string("mine", tsrm_ls);
    script_prop_write(child, "hidden", mine, tsrm_ls);
    zval_ptr_dtor(&mine);
    dump = dump_of(object, tsrm_ls);
    child_dump = dump_of(child, tsrm_ls);
  }));
  EXPECT_EQ(dump,
            "object(Secretive)#1 (3) {\n  [\"open\"]=>\n  string(1) \"o\"\n  [\"guarded\":protected]=>\n"
            "  int(1)\n  [\"hidden\":\"Secretive\":private]=>\n  string(1) \"h\"\n}\n");
  // The four entries are "open", the redeclared "guarded", the parent's private "hidden" and the
  // dynamic "hidden". The last two can stand side by side because the private one's key contains
  // its class name.
  EXPECT_EQ(child_dump,
            "object(SecretChild)#2 (4) {\n  [\"open\"]=>\n  string(1) \"o\"\n  [\"guarded\":protected]=>\n"
            "  int(2)\n  [\"hidden\":\"Secretive\":private]=>\n  string(1) \"h\"\n  [\"hidden\"]=>\n"
            "  string(4) \"mine\"\n}\n")
      << "a redeclared default wins; the parent's private one stays under its own key";
  EXPECT_EQ(revealed, "h");
  EXPECT_EQ(child_revealed, "h") << "the class's own private property, on a subclass object";

  struct {
    bool write;
    const char *name;
    const char *report;
  } cases[] = {
      {false, "guarded", "Fatal error: Cannot access protected property Secretive::$guarded\n"},
      {true, "hidden", "Fatal error: Cannot access private property Secretive::$hidden\n"},
      {false, "", "Fatal error: Cannot access empty property\n"},
  };
  for (const auto &c : cases) {
    bool write = c.write;
    const char *name = c.name;
    EXPECT_FALSE(fatal_request([write, name](void ***tsrm_ls) {
      zval *object = script_new("Secretive", {}, tsrm_ls);
      if (write) {
        // The object serves as the value only because one is needed; the write is refused before
        // the value matters.
        script_prop_write(object, name, object, tsrm_ls);
      } else {
        script_prop_read(object, name, tsrm_ls);
      }
    }));
    EXPECT_EQ(report_text(), c.report);
  }
}

TEST_F(ClassesTest, MangledNamesSplitBackIntoClassAndName) {
  int length = 0;
  char *key = NULL;
  // The last argument asks for persistent memory, which is why the key goes back through free()
  // and not efree().
  zend_mangle_property_name(&key, &length, "Cls", 3, "name", 4, 1);
  // The length is 9: a zero, "Cls", a zero and "name". One more byte takes in the terminating
  // zero, and the literal needs its s suffix to keep the embedded ones.
  EXPECT_EQ(std::string(key, length + 1), "\0Cls\0name\0"s);
  free(key);
  struct {
    std::string key;
    int result;
    const char *class_name, *prop_name;
  } cases[] = {{"plain", SUCCESS, nullptr, "plain"},
               {"\0*\0p"s, SUCCESS, "*", "p"},
               {"\0Cls\0name"s, SUCCESS, "Cls", "name"},
               {"\0broken"s, FAILURE, nullptr, "\0broken"},
               {"\0ends\0"s, FAILURE, nullptr, "\0ends\0"}};
  for (const auto &c : cases) {
    // The non-null start value makes the null check below meaningful: the routine itself must
    // clear the class name for plain and malformed keys.
    const char *class_name = "untouched", *prop_name = nullptr;
    EXPECT_EQ(zend_unmangle_property_name(c.key.data(), (int)c.key.size(), &class_name, &prop_name),
              c.result);
    if (c.class_name) {
      EXPECT_STREQ(class_name, c.class_name);
    } else {
      EXPECT_EQ(class_name, nullptr);
    }
    // The name must point into the key, not at a copy. For "\0Cls\0name", 9 characters less the 4
    // of "name" give offset 5. Plain and malformed keys are expected back whole, at offset 0.
    EXPECT_EQ(prop_name, c.key.data() + (c.result == SUCCESS && c.class_name ? c.key.size() - strlen(c.prop_name) : 0));
  }
}

TEST_F(ClassesTest, InternedStringsAreOneCopyPerText) {
  void ***tsrm_ls = context();
  // Two arrays with the same text have different addresses, so equal pointers afterwards can only
  // come from the table. The 0 passed as third argument keeps the table from freeing its source,
  // which lies on the stack here.
  char first[] = "FrozenName", second[] = "FrozenName";
  const char *interned = zend_new_interned_string(first, sizeof first, 0, tsrm_ls);
  EXPECT_NE(interned, first) << "a text not interned yet gets a copy of the table's";
  EXPECT_STREQ(interned, "FrozenName");
  EXPECT_EQ(zend_new_interned_string(second, sizeof second, 0, tsrm_ls), interned);
  EXPECT_EQ(zend_new_interned_string(interned, sizeof first, 0, tsrm_ls), interned);
  EXPECT_TRUE(IS_INTERNED(interned));
  EXPECT_FALSE(IS_INTERNED(first));
  // sizeof gives 4: "a", the inner zero, "b" and the terminating zero. Interning "a" with length 2
  // must not find this entry, though both read alike up to the first zero.
  const char with_zero[] = "a\0b";
  const char *binary = zend_new_interned_string(with_zero, sizeof with_zero, 0, tsrm_ls);
  EXPECT_EQ(std::string(binary, 3), "a\0b"s) << "the length, not the first zero, ends the text";
  EXPECT_NE(zend_new_interned_string("a", 2, 0, tsrm_ls), binary);
}

TEST_F(ClassesTest, RefusingRoutinesThrowAndStopTheEncoderAndDecoder) {
  struct {
    const char *what;
    bool serialize;
    const char *text;
    const char *message;
  } cases[] = {
      {"serialize", true, nullptr, "Serialization of 'Sealed' is not allowed"},
      {"unserialize", false, "C:6:\"Sealed\":0:{}", "Unserialization of 'Sealed' is not allowed"},
      {"unserialize a subclass", false, "a:1:{i:0;C:11:\"SealedChild\":2:{xx}}",
       "Unserialization of 'SealedChild' is not allowed"},
  };
  for (const auto &c : cases) {
    std::string caught_message;
    EXPECT_TRUE(request([&](void ***tsrm_ls) {
      zval *sealed = zend_alloc_zval();
      object_init_ex(sealed, sealed_ce);
      // The list holds the same object twice, so an encoder that went on after the first refusal
      // would meet a second one.
      zval *list = script_array(tsrm_ls);
      script_dim_write(&list, nullptr, sealed, tsrm_ls);
      script_dim_write(&list, nullptr, sealed, tsrm_ls);
      zval *text = c.text ? script_string(c.text, tsrm_ls) : nullptr;
      zval *result = nullptr;
      zval *caught = nullptr;
      EXPECT_TRUE(script_try([&](void ***tsrm_ls) {
        result = c.serialize ? script_serialize(list, tsrm_ls) : script_unserialize(text, tsrm_ls);
      }, &caught, tsrm_ls));
      // With the exception thrown, the call still hands back a value, a null, which the test owns
      // and releases below.
      EXPECT_EQ(Z_TYPE_P(result), IS_NULL);
      if (caught) {
        // The message is copied to a std::string outside the lambda because the exception object
        // does not outlive the request.
        caught_message = script_exception_message(caught, tsrm_ls);
        zval_ptr_dtor(&caught);
      }
      // text is null in the serialize case, so each pointer is tested before its release.
      for (zval *z : {result, text, list, sealed})
        if (z) zval_ptr_dtor(&z);
    })) << c.what;
    EXPECT_EQ(caught_message, c.message) << c.what;
    EXPECT_EQ(report_text(), "") << c.what << ": only the exception";
  }
  // An O: record of such a class is foreign data.
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *text = script_string("O:6:\"Sealed\":0:{}", tsrm_ls);
    // Unlike the C: records above, this ends without an exception: the result is a bool and the
    // cause is in the reports.
    EXPECT_EQ(take_type(script_unserialize(text, tsrm_ls), tsrm_ls), IS_BOOL);
    zval_ptr_dtor(&text);
  }));
  // The text has 17 characters. The count is at index 13, the colon at 14 and the opening brace at
  // 15, so the cursor stands at 16, on the closing brace.
  EXPECT_EQ(report_text(),
            "Warning: Erroneous data format for unserializing 'Sealed'\n"
            // The engine's cursor has passed the count and the two bytes
            // after it.
            "Notice: unserialize(): Error at offset 16 of 17 bytes\n");
}

}  // namespace
