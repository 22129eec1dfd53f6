// Interfaces: element syntax on ArrayAccess objects through the standard
// dimension handlers, count() through Countable, and foreach through object
// iterators: a class's own iterator factory, Iterator's methods and
// IteratorAggregate.
#include "interfaces.h"

#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using namespace std::string_literals;

// ---- Counter: an Iterator over 0 .. limit-1, keys "k0", "k1", ... -------------------

struct counter_object {
  // The base must stay the first member: the object store and the standard handlers see a
  // zend_object at the address that counter_of casts back to counter_object.
  zend_object std;
  // The walk covers positions 0 up to but not including limit. Both start at zero from _ecalloc,
  // so a Counter whose constructor has not set a limit yields no elements.
  long position, limit;
};

// Set by register_classes and read by Box::getIterator, so Counter must be registered before a Box
// is walked.
zend_class_entry *counter_ce = nullptr;

// The base's members are released first, while the block that contains them still exists; only
// then does the block itself go back to the allocator.
void counter_free(void *object, void ***tsrm_ls) {
  zend_object_std_dtor(&static_cast<counter_object *>(object)->std, tsrm_ls);
  _efree(object);
}

// The store takes over the block and gives it back through counter_free. The zval holds only the
// handle, which counter_of resolves to the block again.
zend_object_value counter_new(zend_class_entry *ce, void ***tsrm_ls) {
  counter_object *counter = static_cast<counter_object *>(_ecalloc(1, sizeof(counter_object)));
  zend_object_std_init(&counter->std, ce, tsrm_ls);
  zend_object_value value;
  value.handle = zend_objects_store_put(counter, nullptr, counter_free, nullptr, tsrm_ls);
  value.handlers = zend_get_std_object_handlers();
  return value;
}

counter_object *counter_of(zval *object, void ***tsrm_ls) {
  return static_cast<counter_object *>(zend_object_store_get_object(object, tsrm_ls));
}

PHP_METHOD(Counter, __construct) {
  (void)return_value, (void)return_value_ptr, (void)return_value_used;
  long limit = 0;
  // On a bad argument the method returns early and the limit stays 0, which makes the walk empty.
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "l", &limit) == FAILURE) return;
  counter_of(this_ptr, tsrm_ls)->limit = limit;
}

PHP_METHOD(Counter, rewind) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)return_value_used;
  // Each of the five iteration methods logs its name to bag_calls before doing its work, so the
  // log shows the exact order in which foreach called them.
  bag_calls.push_back("rewind");
  counter_of(this_ptr, tsrm_ls)->position = 0;
}

PHP_METHOD(Counter, valid) {
  (void)ht, (void)return_value_ptr, (void)return_value_used;
  bag_calls.push_back("valid");
  counter_object *c = counter_of(this_ptr, tsrm_ls);
  ZVAL_BOOL(return_value, c->position < c->limit);
}

PHP_METHOD(Counter, current) {
  (void)ht, (void)return_value_ptr, (void)return_value_used;
  bag_calls.push_back("current");
  // The value is the position times ten, so it cannot be mistaken for the number in the key:
  // position 1 gives the key "k1" and the value 10.
  ZVAL_LONG(return_value, counter_of(this_ptr, tsrm_ls)->position * 10);
}

PHP_METHOD(Counter, key) {
  (void)ht, (void)return_value_ptr, (void)return_value_used;
  bag_calls.push_back("key");
  std::string key = "k" + std::to_string(counter_of(this_ptr, tsrm_ls)->position);
  // The returned zval owns its string and outlives the local std::string, so it gets a copy from
  // the request allocator, which is also where its destructor will free it.
  ZVAL_STRINGL_OWNED(return_value, _estrndup(key.c_str(), (zend_uint)key.size()), (int)key.size());
}

PHP_METHOD(Counter, next) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)return_value_used;
  bag_calls.push_back("next");
  counter_of(this_ptr, tsrm_ls)->position++;
}

// Box: an IteratorAggregate that hands out a Counter over 2; BadBox hands out
// a number.
PHP_METHOD(Box, getIterator) {
  (void)ht, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  // object_init_ex creates the object without running its constructor, so the constructor is
  // called by hand with 2 as its limit. Both the argument and the constructor's own return value
  // are references held here and have to be released; the Counter itself leaves through
  // return_value.
  zval *two = script_long(2, tsrm_ls);
  object_init_ex(return_value, counter_ce);
  zval *result = zend_call_method_args(return_value, counter_ce->constructor, 1, &two, tsrm_ls);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&two);
}

PHP_METHOD(BadBox, getIterator) {
  (void)ht, (void)return_value_ptr, (void)this_ptr, (void)return_value_used, (void)tsrm_ls;
  // An integer has no way to be walked, which makes foreach throw instead of looping.
  ZVAL_LONG(return_value, 3);
}

// The last macro argument is the number of required parameters: none here, one for the
// constructor's limit below.
ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_limit, 0, 0, 1)
ZEND_ARG_INFO(0, limit)
ZEND_END_ARG_INFO()

const zend_function_entry counter_methods[] = {
    PHP_ME(Counter, __construct, arginfo_limit, ZEND_ACC_PUBLIC)
    PHP_ME(Counter, rewind, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_ME(Counter, valid, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_ME(Counter, current, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_ME(Counter, key, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_ME(Counter, next, arginfo_none, ZEND_ACC_PUBLIC)
    PHP_FE_END};
const zend_function_entry box_methods[] = {
    PHP_ME(Box, getIterator, arginfo_none, ZEND_ACC_PUBLIC) PHP_FE_END};
const zend_function_entry bad_box_methods[] = {
    PHP_ME(BadBox, getIterator, arginfo_none, ZEND_ACC_PUBLIC) PHP_FE_END};

// ---- Native: a class with an iterator factory of its own ------------------------------
//
// It walks the keys "one", 2, "three" with the values 1, 2, 3; Keyless has no
// key function, so the walk numbers the elements itself.

struct native_iterator {
  // Must stay first, because the handlers receive a zend_object_iterator pointer and cast it to
  // native_iterator.
  zend_object_iterator it;  // data: the object value, one reference held
  // Runs from 0 to 3, where 3 means the end. It indexes native_keys, so a key may be asked for
  // only after native_valid has returned SUCCESS.
  int position;
  // The value handed out last, owned by the iterator; null until native_current has run once.
  zval *current;
};

// A null entry marks a position with an integer key, which native_key computes as position + 1;
// position 1 thus gets the key 2.
const char *const native_keys[] = {"one", nullptr, "three"};

void native_dtor(zend_object_iterator *iter, void ***tsrm_ls) {
  (void)tsrm_ls;
  // Logged before the object's reference is dropped, since dropping it may free the object at once
  // and log "object freed". The tests rely on this order.
  bag_calls.push_back("iterator dtor");
  native_iterator *it = reinterpret_cast<native_iterator *>(iter);
  zval *object = static_cast<zval *>(it->it.data);
  zval_ptr_dtor(&object);
  if (it->current) zval_ptr_dtor(&it->current);
  _efree(it);
}

int native_valid(zend_object_iterator *iter, void ***) {
  // The answer is SUCCESS or FAILURE, not a boolean: SUCCESS is 0, so returning the bare
  // comparison would turn the meaning around.
  return reinterpret_cast<native_iterator *>(iter)->position < 3 ? SUCCESS : FAILURE;
}

// Creates the value on demand and lends the caller the address of the iterator's own field. That
// value lasts until the next call or the destructor, so a caller that wants it longer must take
// its own reference.
void native_current(zend_object_iterator *iter, zval ***data, void ***tsrm_ls) {
  native_iterator *it = reinterpret_cast<native_iterator *>(iter);
  if (it->current) zval_ptr_dtor(&it->current);
  it->current = script_long(it->position + 1, tsrm_ls);
  *data = &it->current;
}

void native_key(zend_object_iterator *iter, zval *key, void ***tsrm_ls) {
  (void)tsrm_ls;
  int position = reinterpret_cast<native_iterator *>(iter)->position;
  const char *text = native_keys[position];
  if (text) {
    // The key zval frees its string later, so it needs an allocated copy; a literal from
    // native_keys could not be freed.
    ZVAL_STRINGL_OWNED(key, _estrndup(text, (zend_uint)strlen(text)), (int)strlen(text));
  } else {
    ZVAL_LONG(key, position + 1);
  }
}

void native_forward(zend_object_iterator *iter, void ***) {
  reinterpret_cast<native_iterator *>(iter)->position++;
}

void native_rewind(zend_object_iterator *iter, void ***) {
  reinterpret_cast<native_iterator *>(iter)->position = 0;
}

zend_object_iterator_funcs native_funcs = {
    .dtor = native_dtor,
    .valid = native_valid,
    .get_current_data = native_current,
    .get_current_key = native_key,
    .move_forward = native_forward,
    .rewind = native_rewind,
    .invalidate_current = nullptr,
};

// Differs from native_funcs only in the null key function. The loop then supplies its own count as
// the key, starting at 0, so the first two pairs read 0=1 and 1=2.
zend_object_iterator_funcs keyless_funcs = {
    .dtor = native_dtor,
    .valid = native_valid,
    .get_current_data = native_current,
    .get_current_key = nullptr,
    .move_forward = native_forward,
    .rewind = native_rewind,
    .invalidate_current = nullptr,
};

zend_object_iterator *native_get_iterator(zend_class_entry *ce, zval *object, int by_ref,
                                          void ***tsrm_ls) {
  (void)tsrm_ls;
  // The refusal comes before the allocation and the added reference, so there is nothing to undo
  // on this path.
  if (by_ref) {
    zend_error(E_ERROR, "An iterator cannot be used with foreach by reference");
    return nullptr;
  }
  native_iterator *it = static_cast<native_iterator *>(_emalloc(sizeof(native_iterator)));
  // The iterator's own reference, given back in native_dtor. It keeps the object alive even when
  // the loop body drops the last variable that names it.
  Z_ADDREF_P(object);
  it->it.data = object;
  // Native and Keyless share this factory, and the class name alone selects the table.
  it->it.funcs = strcmp(ce->name, "Keyless") == 0 ? &keyless_funcs : &native_funcs;
  it->it.index = 0;
  it->position = 0;
  // _emalloc does not clear memory, and both native_current and native_dtor test this pointer
  // before releasing it, so it has to start as null.
  it->current = nullptr;
  return &it->it;
}

void native_store_free(void *object, void ***tsrm_ls) {
  // Marks the moment the storage goes, which lets a test see whether the object outlived the
  // loop's iterator.
  bag_calls.push_back("object freed");
  zend_objects_free_object_storage(static_cast<zend_object *>(object), tsrm_ls);
}

zend_object_value native_new(zend_class_entry *ce, void ***tsrm_ls) {
  zend_object *object = static_cast<zend_object *>(_emalloc(sizeof(zend_object)));
  zend_object_std_init(object, ce, tsrm_ls);
  zend_object_value value;
  value.handle = zend_objects_store_put(object, nullptr, native_store_free, nullptr, tsrm_ls);
  value.handlers = zend_get_std_object_handlers();
  return value;
}

class InterfacesTest : public ScriptTest {
 protected:
  void register_classes(void ***tsrm_ls) override {
    register_bag_classes(tsrm_ls);
    // One local entry serves for all the classes. Registration copies it into the engine's own
    // table, and later steps use the returned pointer, not this variable.
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "Point", nullptr);
    zend_register_internal_class(&ce, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "HalfCount", nullptr);
    // HalfCount claims Countable but supplies no count method, so the inherited abstract one is
    // what count() finds.
    zend_class_implements(zend_register_internal_class(&ce, tsrm_ls), tsrm_ls, 1, spl_ce_Countable);
    INIT_CLASS_ENTRY(ce, "Counter", counter_methods);
    // Has to come after INIT_CLASS_ENTRY, which resets the handlers, and before registration,
    // which copies the entry.
    ce.create_object = counter_new;
    counter_ce = zend_register_internal_class(&ce, tsrm_ls);
    zend_class_implements(counter_ce, tsrm_ls, 1, zend_ce_iterator);
    INIT_CLASS_ENTRY(ce, "Box", box_methods);
    zend_class_implements(zend_register_internal_class(&ce, tsrm_ls), tsrm_ls, 1, zend_ce_aggregate);
    INIT_CLASS_ENTRY(ce, "BadBox", bad_box_methods);
    zend_class_implements(zend_register_internal_class(&ce, tsrm_ls), tsrm_ls, 1, zend_ce_aggregate);
    for (const char *name : {"Native", "Keyless"}) {
      // INIT_CLASS_ENTRY takes the name's length with sizeof, which suits a literal but would
      // measure the pointer here, so the entry is cleared and filled by hand.
      memset(&ce, 0, sizeof ce);
      ce.name = name;
      ce.name_length = (zend_uint)strlen(name);
      ce.create_object = native_new;
      // Traversable accepts an internal class only if it has a way to be iterated, so the factory
      // is in place before the interface is added.
      ce.get_iterator = native_get_iterator;
      zend_class_implements(zend_register_internal_class(&ce, tsrm_ls), tsrm_ls, 1,
                            zend_ce_traversable);
    }
  }
};

TEST_F(InterfacesTest, ElementSyntaxOnArrayAccessObjectsCallsTheirMethods) {
  struct Case {
    const char *what;
    // Takes the address of the variable because writes and unsets work on the variable. The
    // lambdas capture nothing, so they convert to plain function pointers.
    std::string (*op)(zval **bag, void ***);
    std::string result;
    std::vector<std::string> calls;
  } cases[] = {
      {"read",
       [](zval **bag, void ***tsrm_ls) {
         zval *key = script_string("a", tsrm_ls);
         std::string got = take_string(script_dim_read(*bag, key, tsrm_ls), tsrm_ls);
         zval_ptr_dtor(&key);
         return got;
       },
       "A", {"offsetGet(a)"}},
      {"isset",
       [](zval **bag, void ***tsrm_ls) {
         zval *key = script_long(0, tsrm_ls);
         bool set = script_isset_dim(*bag, key, tsrm_ls);
         zval_ptr_dtor(&key);
         return std::string(set ? "set" : "unset");
       },
       "set", {"offsetExists(0)"}},
      {"empty of a set element",
       [](zval **bag, void ***tsrm_ls) {
         zval *key = script_long(0, tsrm_ls);
         // Element 0 exists but holds an empty string, so existence alone does not settle the
         // answer and the value is fetched too. For the missing "x" below, offsetExists already
         // decides and offsetGet is not called.
         bool empty = script_empty_dim(*bag, key, tsrm_ls);
         zval_ptr_dtor(&key);
         return std::string(empty ? "empty" : "full");
       },
       "empty", {"offsetExists(0)", "offsetGet(0)"}},
      {"empty of a missing element",
       [](zval **bag, void ***tsrm_ls) {
         zval *key = script_string("x", tsrm_ls);
         bool empty = script_empty_dim(*bag, key, tsrm_ls);
         zval_ptr_dtor(&key);
         return std::string(empty ? "empty" : "full");
       },
       "empty", {"offsetExists(x)"}},
      {"write",
       [](zval **bag, void ***tsrm_ls) {
         zval *key = script_string("b", tsrm_ls), *value = script_string("B", tsrm_ls);
         script_dim_write(bag, key, value, tsrm_ls);
         zval_ptr_dtor(&value);
         zval_ptr_dtor(&key);
         return std::string();
       },
       "", {"offsetSet(b,B)"}},
      {"append",
       [](zval **bag, void ***tsrm_ls) {
         zval *value = script_string("C", tsrm_ls);
         // A null key pointer means append, and it reaches offsetSet as a null offset.
         script_dim_write(bag, nullptr, value, tsrm_ls);
         zval_ptr_dtor(&value);
         return std::string();
       },
       "", {"offsetSet(null,C)"}},
      {"unset",
       [](zval **bag, void ***tsrm_ls) {
         zval *key = script_string("a", tsrm_ls);
         script_dim_unset(bag, key, tsrm_ls);
         zval_ptr_dtor(&key);
         return std::string();
       },
       "", {"offsetUnset(a)"}},
  };
  for (const char *class_name : {"Bag", "BigBag"}) {
    EXPECT_TRUE(request([&](void ***tsrm_ls) {
      zval *items = script_array(tsrm_ls);
      zval *zero = script_long(0, tsrm_ls), *a = script_string("a", tsrm_ls);
      zval *nothing = script_string("", tsrm_ls), *upper = script_string("A", tsrm_ls);
      script_dim_write(&items, zero, nothing, tsrm_ls);
      script_dim_write(&items, a, upper, tsrm_ls);
      zval *bag = script_new(class_name, {items}, tsrm_ls);
      zval *before = bag;
      // Discards whatever was logged so far, so the first case sees only its own calls.
      take_bag_calls();
      // The cases run in order on one object and build on each other: "a" must be read before the
      // last case unsets it.
      for (const Case &c : cases) {
        EXPECT_EQ(c.op(&bag, tsrm_ls), c.result) << class_name << ": " << c.what;
        EXPECT_EQ(take_bag_calls(), c.calls) << class_name << ": " << c.what;
      }
      EXPECT_EQ(bag, before) << "an object is written in place";
      // Two elements at the start, plus "b" and the appended "C", minus the unset "a", leaves 3.
      EXPECT_EQ(take_long(script_count(bag, tsrm_ls), tsrm_ls), 3);
      for (zval *z : {bag, upper, nothing, a, zero, items}) zval_ptr_dtor(&z);
    }));
    EXPECT_EQ(report_text(), "");
  }
}

TEST_F(InterfacesTest, ObjectsWithoutTheMethodsAreFatal) {
  struct Case {
    // The bodies release nothing, because the fatal error leaves them from inside the last call.
    void (*body)(void ***);
    const char *report;
  } cases[] = {
      {[](void ***tsrm_ls) {
         zval *point = script_new("Point", {}, tsrm_ls);
         zval *key = script_long(0, tsrm_ls);
         script_dim_read(point, key, tsrm_ls);
       },
       "Fatal error: Cannot use object of type Point as array\n"},
      {[](void ***tsrm_ls) {
         zval *point = script_new("Point", {}, tsrm_ls);
         zval *key = script_long(0, tsrm_ls);
         script_isset_dim(point, key, tsrm_ls);
       },
       "Fatal error: Cannot use object of type Point as array\n"},
      {[](void ***tsrm_ls) {
         zval *point = script_new("Point", {}, tsrm_ls);
         script_dim_write(&point, nullptr, point, tsrm_ls);
       },
       "Fatal error: Cannot use object of type Point as array\n"},
      {[](void ***tsrm_ls) {
         zval *point = script_new("Point", {}, tsrm_ls);
         zval *key = script_long(0, tsrm_ls);
         script_dim_unset(&point, key, tsrm_ls);
       },
       "Fatal error: Cannot use object of type Point as array\n"},
      {[](void ***tsrm_ls) {
         zval *half = script_new("HalfCount", {}, tsrm_ls);
         script_count(half, tsrm_ls);
       },
       "Fatal error: Cannot call abstract method Countable::count()\n"},
      {[](void ***tsrm_ls) {
         zval *point = script_new("Point", {}, tsrm_ls);
         // With no class given, the lookup uses the object's own class, Point, which has no such
         // method.
         zend_call_method_with_0_params(&point, nullptr, nullptr, "nothing", nullptr);
       },
       "Fatal error: Couldn't find implementation for method Point::nothing\n"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(fatal_request(c.body)) << c.report;
    EXPECT_EQ(report_text(), c.report);
  }
}

// Expects the key to be an integer or a string. A value that is not an integer becomes "?", so a
// wrong type shows up as a mismatch in the comparison.
std::string pair_text(zval *key, zval *value) {
  std::string k = Z_TYPE_P(key) == IS_LONG ? std::to_string(Z_LVAL_P(key))
                                           : std::string(Z_STRVAL_P(key), Z_STRLEN_P(key));
  return k + "=" + (Z_TYPE_P(value) == IS_LONG ? std::to_string(Z_LVAL_P(value)) : "?");
}

TEST_F(InterfacesTest, ForeachOverAnIteratorCallsItsMethodsInTheEnginesOrder) {
  std::vector<std::string> seen;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *two = script_long(2, tsrm_ls);
    zval *counter = script_new("Counter", {two}, tsrm_ls);
    script_foreach(counter, false, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      return true;
    }, tsrm_ls);
    zval_ptr_dtor(&counter);
    zval_ptr_dtor(&two);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"k0=0", "k1=10"}));
  // One rewind, then valid, current, key and next for each of the two elements, and a last valid
  // that returns false and ends the loop: ten calls.
  EXPECT_EQ(take_bag_calls(),
            (std::vector<std::string>{"rewind", "valid", "current", "key", "next", "valid",
                                      "current", "key", "next", "valid"}));
}

TEST_F(InterfacesTest, ForeachOverAnAggregateWalksTheIteratorItHandsOut) {
  std::vector<std::string> seen;
  std::string message;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *box = script_new("Box", {}, tsrm_ls);
    script_foreach(box, false, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      return true;
    }, tsrm_ls);
    zval *bad = script_new("BadBox", {}, tsrm_ls);
    zval *caught = nullptr;
    EXPECT_TRUE(script_try([&](void ***tsrm_ls) {
      script_foreach(bad, false, [&](zval *, zval *) {
        ADD_FAILURE() << "no element without an iterator";
        return true;
      }, tsrm_ls);
    }, &caught, tsrm_ls));
    // The guard keeps a failed expectation above from turning into a use of a null exception.
    if (caught) {
      message = script_exception_message(caught, tsrm_ls);
      zval_ptr_dtor(&caught);
    }
    zval_ptr_dtor(&bad);
    zval_ptr_dtor(&box);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"k0=0", "k1=10"}));
  EXPECT_EQ(message,
            "Objects returned by BadBox::getIterator() must be traversable or implement "
            "interface Iterator");
}

TEST_F(InterfacesTest, ANativeIteratorHandsOutKeysAndKeepsItsObjectAlive) {
  std::vector<std::string> seen;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *native = script_new("Native", {}, tsrm_ls);
    take_bag_calls();
    script_foreach(native, false, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      // The loop's variable goes away: the iterator's reference keeps the
      // object until the loop ends.
      if (native) zval_ptr_dtor(&native);
      // The test owns a single reference, released in the first pass; the null makes the second
      // and third passes skip the release.
      native = nullptr;
      return true;
    }, tsrm_ls);
    EXPECT_EQ(native, nullptr);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one=1", "2=2", "three=3"}));
  // The loop's end destroys the iterator, whose reference is by then the last one, so the object
  // goes right after it.
  EXPECT_EQ(take_bag_calls(), (std::vector<std::string>{"iterator dtor", "object freed"}));

  seen.clear();
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *keyless = script_new("Keyless", {}, tsrm_ls);
    script_foreach(keyless, false, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      // The size is 1 after the first element, which continues, and 2 after the second, which
      // stops the loop before "three" would be reached.
      return seen.size() < 2;  // break after the second
    }, tsrm_ls);
    // Here the variable still holds its reference after the loop, so the object is freed by this
    // line and not by the iterator's destructor.
    zval_ptr_dtor(&keyless);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0=1", "1=2"})) << "keys from the walk's count";
  EXPECT_EQ(take_bag_calls(), (std::vector<std::string>{"iterator dtor", "object freed"}))
      << "a break releases the iterator too";
}

TEST_F(InterfacesTest, IteratorsRefuseForeachByReference) {
  // Native is refused by its own factory, while Box has no factory in its class entry and is
  // refused by the engine's handling of aggregates, with the same text.
  for (const char *class_name : {"Native", "Box"}) {
    EXPECT_FALSE(fatal_request([class_name](void ***tsrm_ls) {
      zval *object = script_new(class_name, {}, tsrm_ls);
      script_foreach(object, true, [](zval *, zval *) { return true; }, tsrm_ls);
    })) << class_name;
    EXPECT_EQ(report_text(), "Fatal error: An iterator cannot be used with foreach by reference\n")
        << class_name;
  }
}

}  // namespace
