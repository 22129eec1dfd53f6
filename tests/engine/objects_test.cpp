/*
 * Drives the object store, the standard object handlers and the class table directly from C++,
 * with no script involved. Each fixture-based test gets a new store in EG(objects_store), and
 * values refer to objects in it by handle. The store tests put in small logged structs whose
 * routines append to a shared log, so the order of destructor and free can be compared exactly.
 * The other tests make a class entry, create objects of it, call through the object's handler
 * table and read the reported messages. Values are released before their class entry, since an
 * object refers to its class until it is freed.
 */
#include "objects.h"

#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "hash.h"
#include "memory.h"
#include "values.h"
#include "var.h"

namespace {

// A fresh object store that the test tears down the way a request's end
// does.
class ObjectsTest : public EngineTest {
 protected:
  // The store is set up after the engine fixture and torn down before it, so it lives wholly
  // within it. Four slots are few enough for a test to force growth.
  void SetUp() override {
    EngineTest::SetUp();
    zend_objects_store_init(&EG(objects_store), 4);
  }

  // Freeing the storage walks the slots and releases objects still alive; destroying the store
  // then drops the slots. The other way round there would be nothing left to walk.
  void TearDown() override {
    zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
    zend_objects_store_destroy(&EG(objects_store));
    EngineTest::TearDown();
  }

  // A persistent class entry in no table; the test releases it.
  zend_class_entry *make_class(const char *name) {
    // This is only a template on the stack, and the entry returned is a separate one. Zeroing it
    // leaves the parent and the object creator unset, which tests fill in on the result when they
    // need them.
    zend_class_entry ce;
    memset(&ce, 0, sizeof ce);
    ce.name = name;
    ce.name_length = (zend_uint)strlen(name);
    return zend_new_internal_class(&ce, tsrm_ls);
  }

  // The caller owns the one reference and releases it with zval_ptr_dtor. EXPECT is used because
  // ASSERT cannot be used in a function that returns a value.
  zval *new_object(zend_class_entry *ce) {
    zval *zv = zend_alloc_zval();
    EXPECT_EQ(object_init_ex(zv, ce), SUCCESS);
    return zv;
  }

  // The characters are duplicated because the value owns its string and frees it on release, which
  // must not happen to a literal. The length leaves out the terminator.
  zval *string_value(const char *s) {
    zval *zv = zend_alloc_zval();
    ZVAL_STRINGL_OWNED(zv, estrndup(s, (zend_uint)strlen(s)), (int)strlen(s));
    return zv;
  }

 private:
};

// A store routine log shared by the plain-storage tests below.
struct StoreLog {
  std::vector<std::string> events;
  bool resurrect = false;  // the destructor takes a new reference
};
// The store's routines are plain function pointers and get no argument for the test's own data, so
// they reach the log through this pointer. It is valid between SetUp and TearDown of
// ObjectStoreTest.
StoreLog *store_log = nullptr;

// Stored as it is, with no class behind it, which shows that the store handles any pointer. The id
// identifies the object in the log.
struct Probe {
  int id;
};

// Runs while the object is still in its slot, so the handle can take a new reference here. It logs
// but frees nothing; releasing memory is left to probe_free.
void probe_dtor(void *object, zend_object_handle handle, void ***tsrm_ls) {
  store_log->events.push_back("dtor " + std::to_string(static_cast<Probe *>(object)->id));
  if (store_log->resurrect) zend_objects_store_add_ref_by_handle(handle, tsrm_ls);
}

// The id is read for the log before the memory is released.
void probe_free(void *object, void ***tsrm_ls) {
  (void)tsrm_ls;
  store_log->events.push_back("free " + std::to_string(static_cast<Probe *>(object)->id));
  _efree(object);
}

class ObjectStoreTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    store_log = &log;
  }
  void TearDown() override {
    // The base tear-down frees objects that are still alive, and probe_free then writes to the
    // log. The pointer may therefore be cleared only afterwards.
    ObjectsTest::TearDown();
    store_log = nullptr;
  }

  // The caller holds the object's single reference through the handle. No clone routine is given,
  // so objects made here are not for cloning.
  zend_object_handle put_probe(int id) {
    Probe *p = static_cast<Probe *>(emalloc(sizeof(Probe)));
    p->id = id;
    return zend_objects_store_put(p, probe_dtor, probe_free, nullptr, tsrm_ls);
  }

  StoreLog log;
};

TEST_F(ObjectStoreTest, LastReferenceRunsDestructorThenFreesAndReusesTheSlot) {
  zend_object_handle a = put_probe(1);
  zend_object_handle b = put_probe(2);
  // Handle 0 is not given out; the first object in an empty store gets 1.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(static_cast<Probe *>(zend_object_store_get_object_by_handle(b, tsrm_ls))->id, 2);

  // The count goes from 1 to 2, back to 1 with nothing logged, and then to 0, where destructor and
  // free run in that order.
  zend_objects_store_add_ref_by_handle(a, tsrm_ls);
  zend_objects_store_del_ref_by_handle(a, tsrm_ls);
  EXPECT_TRUE(log.events.empty()) << "one reference is still held";
  zend_objects_store_del_ref_by_handle(a, tsrm_ls);
  EXPECT_EQ(log.events, (std::vector<std::string>{"dtor 1", "free 1"}));

  // b is still alive, so the new object can match a only by taking over the freed slot.
  EXPECT_EQ(put_probe(3), a) << "a freed slot is handed out again";
  zend_objects_store_del_ref_by_handle(a, tsrm_ls);
  zend_objects_store_del_ref_by_handle(b, tsrm_ls);
}

TEST_F(ObjectStoreTest, DestructorThatTakesAReferenceKeepsTheObjectAndRunsOnce) {
  log.resurrect = true;
  zend_object_handle h = put_probe(7);
  // The count reaches its end, the destructor takes a new reference, and the object is therefore
  // kept: no free is logged.
  zend_objects_store_del_ref_by_handle(h, tsrm_ls);
  EXPECT_EQ(log.events, (std::vector<std::string>{"dtor 7"}));
  log.resurrect = false;
  // The object's destructor has already run, so this release goes straight to the free routine. A
  // second "dtor 7" in the log would mean it ran twice.
  zend_objects_store_del_ref_by_handle(h, tsrm_ls);
  EXPECT_EQ(log.events, (std::vector<std::string>{"dtor 7", "free 7"}));
}

TEST_F(ObjectStoreTest, GrowsPastItsInitialSizeAndKeepsEveryObject) {
  std::vector<zend_object_handle> handles;
  // The store starts with 4 slots, so it has to grow several times. The objects are looked up
  // after the last growth, when a slot lost on the way would show.
  for (int i = 0; i < 100; i++) handles.push_back(put_probe(i));
  EXPECT_GE(EG(objects_store).size, 100u);
  for (int i = 0; i < 100; i++) {
    auto *p = static_cast<Probe *>(zend_object_store_get_object_by_handle(handles[i], tsrm_ls));
    EXPECT_EQ(p->id, i) << "handle " << handles[i];
  }
  for (zend_object_handle h : handles) zend_objects_store_del_ref_by_handle(h, tsrm_ls);
  // Each of the 100 objects logs one destructor and one free.
  EXPECT_EQ(log.events.size(), 200u);
}

TEST_F(ObjectStoreTest, TearDownFreesLiveObjectsAndLeavesStaleHandlesHarmless) {
  zend_object_handle a = put_probe(1);
  zend_object_handle b = put_probe(2);
  // b now has two references, which shows that freeing the storage does not wait for counts to
  // reach zero.
  zend_objects_store_add_ref_by_handle(b, tsrm_ls);
  zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
  EXPECT_EQ(log.events, (std::vector<std::string>{"free 1", "free 2"}))
      << "storage is freed without destructors";
  // Values may outlive the storage and release their handles later. Such a release must find the
  // slot no longer valid and do nothing, so the log stays at two events.
  zend_objects_store_del_ref_by_handle(b, tsrm_ls);
  zend_objects_store_del_ref_by_handle(a, tsrm_ls);
  EXPECT_EQ(log.events.size(), 2u);
  zend_objects_store_destroy(&EG(objects_store));
  zend_objects_store_del_ref_by_handle(a, tsrm_ls);  // no slots at all now

  // A destroyed store, like one never set up, is empty and usable.
  zend_object_handle c = put_probe(3);
  EXPECT_EQ(c, 1u);
  zend_objects_store_del_ref_by_handle(c, tsrm_ls);
  // The slots are released before the structure is overwritten with zeros, or their memory would
  // be lost. The zeroed structure stands for a store that was never set up.
  zend_objects_store_destroy(&EG(objects_store));
  memset(&EG(objects_store), 0, sizeof(zend_objects_store));
  zend_object_handle d = put_probe(4);
  EXPECT_EQ(d, 1u);
  zend_objects_store_del_ref_by_handle(d, tsrm_ls);
  EXPECT_EQ(log.events.back(), "free 4");
}

TEST_F(ObjectsTest, StandardObjectReadsAndWritesItsProperties) {
  zend_class_entry *ce = make_class("Point");
  zval *obj = new_object(ce);
  ASSERT_EQ(Z_TYPE_P(obj), IS_OBJECT);
  EXPECT_EQ(zend_get_class_entry(obj, tsrm_ls), ce);
  // Objects share one standard handler table, so comparing the pointers is enough.
  EXPECT_EQ(Z_OBJ_HT_P(obj), zend_get_std_object_handlers());

  zval *name = string_value("x");
  zval *value = zend_alloc_zval();
  ZVAL_LONG(value, 5);
  // The property shares this value instead of copying it: one reference belongs to the test and
  // one to the object. That is why the read below gives back the same pointer.
  Z_OBJ_HT_P(obj)->write_property(obj, name, value, nullptr, tsrm_ls);
  EXPECT_EQ(Z_REFCOUNT_P(value), 2u) << "the property holds its own reference";
  zval *read = Z_OBJ_HT_P(obj)->read_property(obj, name, BP_VAR_R, nullptr, tsrm_ls);
  EXPECT_EQ(read, value);
  EXPECT_EQ(zend_hash_num_elements(Z_OBJPROP_P(obj)), 1);

  // A member that is not a string is read by its text.
  zval number;
  // This value lives on the stack, so it is given a count of its own but is never released through
  // zval_ptr_dtor.
  INIT_PZVAL(&number);
  ZVAL_LONG(&number, 12);
  // A plain read of a missing property reports a notice and gives null. The result belongs to the
  // engine, so the test does not release it.
  zval *missing = Z_OBJ_HT_P(obj)->read_property(obj, &number, BP_VAR_R, nullptr, tsrm_ls);
  EXPECT_EQ(Z_TYPE_P(missing), IS_NULL);
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, E_NOTICE);
  EXPECT_EQ(r[0].message, "Undefined property: Point::$12");
  Z_OBJ_HT_P(obj)->read_property(obj, &number, BP_VAR_IS, nullptr, tsrm_ls);
  EXPECT_TRUE(reports().empty()) << "an isset-style read is quiet";

  zval_ptr_dtor(&value);
  zval_ptr_dtor(&name);
  zval_ptr_dtor(&obj);
  destroy_zend_class(&ce);
}

TEST_F(ObjectsTest, WritingAPropertyThatIsAReferenceAssignsThroughIt) {
  zend_class_entry *ce = make_class("Box");
  zval *obj = new_object(ce);
  zval *name = string_value("v");
  zval *shared = string_value("old");
  Z_SET_ISREF_P(shared);
  Z_ADDREF_P(shared);  // the property and this test hold the reference set
  HashTable *props = Z_OBJPROP_P(obj);
  // Placed straight into the table to get a reference in there without going through
  // write_property. The key length of 2 counts the terminator after "v", and the table takes over
  // the second reference added above.
  zend_hash_update(props, "v", 2, &shared, sizeof(zval *), nullptr);

  zval *fresh = string_value("new");
  // Because the slot holds a reference, the new value is copied into the existing zval. An
  // ordinary property would have taken fresh itself and raised its count to 2.
  Z_OBJ_HT_P(obj)->write_property(obj, name, fresh, nullptr, tsrm_ls);
  EXPECT_EQ(std::string(Z_STRVAL_P(shared)), "new") << "the other holder sees the new value";
  EXPECT_EQ(Z_REFCOUNT_P(fresh), 1u) << "assigned by value";

  zval_ptr_dtor(&fresh);
  zval_ptr_dtor(&shared);
  zval_ptr_dtor(&name);
  zval_ptr_dtor(&obj);
  destroy_zend_class(&ce);
}

TEST_F(ObjectsTest, ClassNameHandlerGivesACopyAndTheParentsName) {
  zend_class_entry *base = make_class("Base");
  zend_class_entry *child = make_class("Child");
  zval *obj = new_object(base);
  const char *name = nullptr;
  zend_uint len = 0;
  // The fourth argument chooses the name: 0 for the object's own class, 1 for its parent.
  ASSERT_EQ(Z_OBJ_HT_P(obj)->get_class_name(obj, &name, &len, 0, tsrm_ls), SUCCESS);
  EXPECT_EQ(std::string(name, len), "Base");
  // The pointers differ, so the caller received a copy and has to free it.
  EXPECT_NE(name, base->name);
  efree(const_cast<char *>(name));
  // Base has no parent, so the call fails and there is no new name to free.
  EXPECT_EQ(Z_OBJ_HT_P(obj)->get_class_name(obj, &name, &len, 1, tsrm_ls), FAILURE);

  // The link is set by hand, without the engine's inheritance, since the handler needs only the
  // pointer.
  child->parent = base;
  zval *kid = new_object(child);
  ASSERT_EQ(Z_OBJ_HT_P(kid)->get_class_name(kid, &name, &len, 1, tsrm_ls), SUCCESS);
  EXPECT_EQ(std::string(name, len), "Base");
  efree(const_cast<char *>(name));

  zval_ptr_dtor(&kid);
  zval_ptr_dtor(&obj);
  destroy_zend_class(&child);
  destroy_zend_class(&base);
}

TEST_F(ObjectsTest, CopyingAndReleasingObjectValuesCountsInTheStore) {
  zend_class_entry *ce = make_class("Thing");
  zval *obj = new_object(ce);
  // Plain assignment duplicates the handle without telling the store. zval_copy_ctor then adds the
  // missing reference, taking the count from 1 to 2, and zval_dtor takes it back to 1.
  zval copy = *obj;
  zval_copy_ctor(&copy);
  EXPECT_EQ(zend_objects_store_get_refcount(obj, tsrm_ls), 2u);
  EXPECT_EQ(Z_OBJ_HANDLE(copy), Z_OBJ_HANDLE_P(obj));
  zval_dtor(&copy);
  EXPECT_EQ(zend_objects_store_get_refcount(obj, tsrm_ls), 1u);
  // Saved now, because obj can no longer be read once it is released. The slot itself remains and
  // can still be inspected.
  zend_object_handle handle = Z_OBJ_HANDLE_P(obj);
  zval_ptr_dtor(&obj);
  EXPECT_FALSE(EG(objects_store).object_buckets[handle].valid) << "the last release frees it";
  destroy_zend_class(&ce);
}

TEST_F(ObjectsTest, ObjectInitRefusesInterfacesAndUsesTheClassCreator) {
  zend_class_entry *iface = make_class("Countable");
  iface->ce_flags = ZEND_ACC_INTERFACE;
  // A newly allocated value is null, so finding null afterwards shows that the refused call stored
  // no object in it.
  zval *v = zend_alloc_zval();
  // A fatal error bails out while requests are served and returns during
  // startup; either way no object is made.
  guarded(tsrm_ls, [&] { object_init_ex(v, iface); });
  EXPECT_EQ(Z_TYPE_P(v), IS_NULL);
  std::vector<Report> r = reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].message, "Cannot instantiate interface Countable");
  zval_ptr_dtor(&v);
  destroy_zend_class(&iface);

  // A lambda can become a plain function pointer only if it captures nothing, so the counter it
  // changes has to be static.
  static int created = 0;
  zend_class_entry *custom = make_class("Custom");
  custom->create_object = [](zend_class_entry *ce, void ***tsrm_ls) {
    created++;
    // The creator returns the handle and handler table that go into the new value. It passes no
    // place for the object's address because it has no use for it.
    return zend_objects_new(nullptr, ce, tsrm_ls);
  };
  zval *obj = new_object(custom);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(zend_get_class_entry(obj, tsrm_ls), custom);
  zval_ptr_dtor(&obj);
  destroy_zend_class(&custom);
}

TEST_F(ObjectStoreTest, CloneHandlerClonesThroughTheObjectsOwnStoreRoutine) {
  static auto probe_clone = [](void *object, void **clone, void ***tsrm_ls) {
    (void)tsrm_ls;
    Probe *copy = static_cast<Probe *>(_emalloc(sizeof(Probe)));
    // Adding 100 tells the copy from the original in the log: 1 becomes 101.
    copy->id = static_cast<Probe *>(object)->id + 100;
    store_log->events.push_back("clone " + std::to_string(static_cast<Probe *>(object)->id));
    *clone = copy;
  };
  Probe *p = static_cast<Probe *>(emalloc(sizeof(Probe)));
  p->id = 1;
  zval *original = zend_alloc_zval();
  // The object value is put together by hand from a type, a handle and a handler table, since
  // object_init_ex would store a standard object and not a Probe.
  Z_TYPE_P(original) = IS_OBJECT;
  original->value.obj.handle = zend_objects_store_put(p, probe_dtor, probe_free, probe_clone, tsrm_ls);
  original->value.obj.handlers = zend_get_std_object_handlers();

  zval *clone = zend_alloc_zval();
  Z_TYPE_P(clone) = IS_OBJECT;
  // The handler returns the handle and handlers of a new store entry, which complete the second
  // value.
  clone->value.obj = Z_OBJ_HT_P(original)->clone_obj(original, tsrm_ls);
  EXPECT_NE(Z_OBJ_HANDLE_P(clone), Z_OBJ_HANDLE_P(original));
  EXPECT_EQ(Z_OBJ_HT_P(clone), Z_OBJ_HT_P(original));
  EXPECT_EQ(static_cast<Probe *>(zend_object_store_get_object(clone, tsrm_ls))->id, 101);
  // This refers into the slot array, which may move when the store grows, so no object may be
  // added while it is in use.
  const zend_object_store_bucket &b = EG(objects_store).object_buckets[Z_OBJ_HANDLE_P(clone)];
  EXPECT_EQ(b.bucket.obj.dtor, probe_dtor);
  EXPECT_EQ(b.bucket.obj.free_storage, probe_free);
  EXPECT_TRUE(b.bucket.obj.clone != nullptr) << "the clone can be cloned again";
  EXPECT_EQ(b.bucket.obj.refcount, 1u);
  zval_ptr_dtor(&original);
  zval_ptr_dtor(&clone);
  // Releasing the original first runs its destructor and free without touching the clone, which
  // has its own slot and memory.
  EXPECT_EQ(log.events, (std::vector<std::string>{"clone 1", "dtor 1", "free 1", "dtor 101",
                                                  "free 101"}));
}

TEST_F(ObjectsTest, StandardCastGivesTheEnginesResultsForEachType) {
  zend_class_entry *ce = make_class("Plain");
  zval *obj = new_object(ce);
  // For each target type: the call's result, the type left in the output, and the notice expected,
  // if any. Boolean succeeds silently, while the two numeric types succeed with a notice.
  struct {
    int type;
    int result;
    int result_type;
    const char *notice;
  } cases[] = {{IS_STRING, FAILURE, IS_NULL, nullptr},
               {IS_BOOL, SUCCESS, IS_BOOL, nullptr},
               {IS_LONG, SUCCESS, IS_LONG, "Object of class Plain could not be converted to int"},
               {IS_DOUBLE, SUCCESS, IS_DOUBLE, "Object of class Plain could not be converted to double"},
               {IS_ARRAY, FAILURE, IS_NULL, nullptr},
               {IS_NULL, FAILURE, IS_NULL, nullptr}};
  for (const auto &c : cases) {
    zval out;
    // The output starts as null, so a failed cast can be seen to leave null behind.
    INIT_PZVAL(&out);
    ZVAL_NULL(&out);
    EXPECT_EQ(zend_std_cast_object_tostring(obj, &out, c.type, tsrm_ls), c.result) << c.type;
    EXPECT_EQ(Z_TYPE(out), c.result_type) << c.type;
    if (c.result == SUCCESS) {
      // An object converts to 1 in each successful case. Booleans and integers share one field of
      // the value, and doubles are read from another.
      EXPECT_EQ(c.type == IS_DOUBLE ? Z_DVAL(out) : Z_LVAL(out), 1) << c.type;
    }
    std::vector<Report> r = reports();
    EXPECT_EQ(r.size(), c.notice ? 1u : 0u) << c.type;
    if (c.notice && !r.empty()) {
      EXPECT_EQ(r[0].message, c.notice);
    }
  }
  // In place the cast lets go of the object it replaces.
  zval copy = *obj;
  zval_copy_ctor(&copy);
  EXPECT_EQ(zend_objects_store_get_refcount(obj, tsrm_ls), 2u);
  // Source and target are the same value, so the object's reference has to be given up before the
  // result overwrites it. The store count drops from 2 to 1, and the boolean left needs no
  // release.
  zend_std_cast_object_tostring(&copy, &copy, IS_BOOL, tsrm_ls);
  EXPECT_EQ(zend_objects_store_get_refcount(obj, tsrm_ls), 1u);
  EXPECT_EQ(Z_TYPE(copy), IS_BOOL);
  zval_ptr_dtor(&obj);
  destroy_zend_class(&ce);
}

TEST_F(ObjectsTest, PropertyHandlersTellSetFromTrueFromPresent) {
  zend_class_entry *ce = make_class("Holder");
  zval *obj = new_object(ce);
  const zend_object_handlers *h = Z_OBJ_HT_P(obj);
  struct {
    const char *name;
    zval *value;
    // The expected answers to has_property modes 0, 1 and 2. A null property exists but is not
    // set, and the string "0" is set but counts as empty.
    int isset, not_empty, exists;
  } cases[] = {{"null", zend_alloc_zval(), 0, 0, 1},
               {"zero", string_value("0"), 1, 0, 1},
               {"text", string_value("x"), 1, 1, 1},
               {"missing", nullptr, 0, 0, 0}};
  // Iterates by reference because releasing the value needs the address of the pointer held in the
  // case.
  for (auto &c : cases) {
    zval *name = string_value(c.name);
    if (c.value) {
      h->write_property(obj, name, c.value, nullptr, tsrm_ls);
      // The property holds its own reference by now, so the test can give up its one before asking
      // the questions.
      zval_ptr_dtor(&c.value);
    }
    EXPECT_EQ(h->has_property(obj, name, 0, nullptr, tsrm_ls), c.isset) << c.name;
    EXPECT_EQ(h->has_property(obj, name, 1, nullptr, tsrm_ls), c.not_empty) << c.name;
    EXPECT_EQ(h->has_property(obj, name, 2, nullptr, tsrm_ls), c.exists) << c.name;
    zval_ptr_dtor(&name);
  }
  // A slot for a missing property makes it: quietly for a write, with the
  // notice for a read-write.
  zval *fresh = string_value("fresh"), *other = string_value("other");
  // The slot is the place in the object that holds the property. Asking again gives the same slot,
  // so the second call found the property and did not make another.
  zval **slot = h->get_property_ptr_ptr(obj, fresh, BP_VAR_W, nullptr, tsrm_ls);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(Z_TYPE_P(*slot), IS_NULL);
  EXPECT_EQ(h->get_property_ptr_ptr(obj, fresh, BP_VAR_W, nullptr, tsrm_ls), slot);
  EXPECT_TRUE(reports().empty());
  h->get_property_ptr_ptr(obj, other, BP_VAR_RW, nullptr, tsrm_ls);
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message, "Undefined property: Holder::$other");
  h->unset_property(obj, fresh, nullptr, tsrm_ls);
  EXPECT_EQ(h->has_property(obj, fresh, 2, nullptr, tsrm_ls), 0);
  zval_ptr_dtor(&other);
  zval_ptr_dtor(&fresh);
  zval_ptr_dtor(&obj);
  destroy_zend_class(&ce);
}

TEST_F(ObjectsTest, CompareObjectsByClassAndProperties) {
  zend_class_entry *ce = make_class("Pair");
  zend_class_entry *other_ce = make_class("Other");
  zval *a = new_object(ce), *b = new_object(ce), *c = new_object(other_ce);
  zval *name = string_value("v"), *one = string_value("1"), *two = string_value("2");
  const zend_object_handlers *h = Z_OBJ_HT_P(a);
  EXPECT_EQ(h->compare_objects(a, b, tsrm_ls), 0) << "two empty objects of one class";
  // The comparison sees the number of properties here, and their values once both objects have
  // one.
  h->write_property(a, name, one, nullptr, tsrm_ls);
  EXPECT_NE(h->compare_objects(a, b, tsrm_ls), 0) << "a property more";
  h->write_property(b, name, two, nullptr, tsrm_ls);
  EXPECT_LT(h->compare_objects(a, b, tsrm_ls), 0) << "\"1\" sorts before \"2\"";
  // Replaces "2" in b, so both objects now hold the very same value, which has three references
  // counting the test's own.
  h->write_property(b, name, one, nullptr, tsrm_ls);
  EXPECT_EQ(h->compare_objects(a, b, tsrm_ls), 0);
  // Objects of different classes have no order, and the result is 1 even though b and c are not
  // compared by their contents.
  EXPECT_EQ(h->compare_objects(a, c, tsrm_ls), 1) << "objects of different classes";
  EXPECT_EQ(h->compare_objects(a, a, tsrm_ls), 0);
  // The loop variable is a copy of each pointer, which is enough to drop one reference. The string
  // "1" survives until both objects holding it are gone.
  for (zval *z : {two, one, name, c, b, a}) zval_ptr_dtor(&z);
  destroy_zend_class(&other_ce);
  destroy_zend_class(&ce);
}

// A class that declares no properties gives its objects no table until one
// is needed; without one, an object reads, compares and clones as one with
// an empty table.
TEST_F(ObjectsTest, ObjectsWithoutDeclaredPropertiesGetATableOnlyWhenNeeded) {
  zend_class_entry *ce = make_class("Bare");
  zval *a = new_object(ce), *b = new_object(ce);
  // The structure is inspected directly, because Z_OBJPROP_P would create the table whose absence
  // is being checked.
  zend_object *za = zend_objects_get_address(a, tsrm_ls);
  EXPECT_EQ(za->properties, nullptr);
  const zend_object_handlers *h = Z_OBJ_HT_P(a);
  zval *name = string_value("v"), *one = string_value("1");
  EXPECT_EQ(h->has_property(a, name, 2, nullptr, tsrm_ls), 0);
  EXPECT_EQ(Z_TYPE_P(h->read_property(a, name, BP_VAR_IS, nullptr, tsrm_ls)), IS_NULL);
  h->unset_property(a, name, nullptr, tsrm_ls);
  EXPECT_EQ(za->properties, nullptr) << "reads and unsets make no table";
  EXPECT_EQ(h->compare_objects(a, b, tsrm_ls), 0);

  h->write_property(a, name, one, nullptr, tsrm_ls);
  ASSERT_NE(za->properties, nullptr);
  EXPECT_GT(h->compare_objects(a, b, tsrm_ls), 0) << "a property more";
  EXPECT_LT(h->compare_objects(b, a, tsrm_ls), 0);
  // Removing the last property leaves the table in place but empty, so this compares an object
  // with an empty table to one without any.
  h->unset_property(a, name, nullptr, tsrm_ls);
  EXPECT_EQ(h->compare_objects(a, b, tsrm_ls), 0) << "an empty table and none are alike";

  zval *copy = zend_alloc_zval();
  Z_TYPE_P(copy) = IS_OBJECT;
  // b has no table, and its clone must not gain one merely by being cloned.
  copy->value.obj = h->clone_obj(b, tsrm_ls);
  EXPECT_EQ(zend_objects_get_address(copy, tsrm_ls)->properties, nullptr);
  HashTable *properties = Z_OBJPROP_P(copy);
  ASSERT_NE(properties, nullptr) << "get_properties makes the table";
  EXPECT_EQ(zend_hash_num_elements(properties), 0);
  for (zval *z : {copy, one, name, b, a}) zval_ptr_dtor(&z);
  // The missing property was read in the quiet mode, so nothing in this test may have been
  // reported.
  EXPECT_TRUE(reports().empty());
  destroy_zend_class(&ce);
}

// The class table -------------------------------------------------------------

TEST_F(ObjectsTest, RegisteredClassIsFoundInAnyCaseAndNotRedeclared) {
  HashTable table;
  // The table's destructor releases one reference to each entry. The table is persistent, like the
  // internal class entries it holds.
  zend_hash_init(&table, 8, nullptr, (dtor_func_t)destroy_zend_class, 1);
  HashTable *saved = EG(class_table);
  // Lookups and registration use the table in EG, so swapping it keeps the test's class out of the
  // real one. It must be put back before this local table goes away.
  EG(class_table) = &table;

  zend_class_entry prepared;
  INIT_CLASS_ENTRY(prepared, "FrozenThing", nullptr);
  zend_class_entry *ce = zend_register_internal_class(&prepared, tsrm_ls);
  ASSERT_NE(ce, nullptr);
  EXPECT_NE(ce, &prepared);
  EXPECT_EQ(ce->type, ZEND_INTERNAL_CLASS);
  // The single reference belongs to the table; the pointer returned to the caller is not counted.
  EXPECT_EQ(ce->refcount, 1);
  EXPECT_STREQ(ce->name, "FrozenThing");
  EXPECT_NE(ce->name, prepared.name) << "the entry owns its name";
  // The key is the name in lower case, and its length of 12 is the 11 letters plus the terminator.
  // The lookup below is given 11, without it.
  EXPECT_TRUE(zend_hash_exists(&table, "frozenthing", 12));

  // The lookup hands back the address of the table's own slot, hence the double pointer.
  zend_class_entry **found = nullptr;
  ASSERT_EQ(zend_lookup_class("FROZENthing", 11, &found, tsrm_ls), SUCCESS);
  EXPECT_EQ(*found, ce);
  EXPECT_EQ(zend_lookup_class("Frozen", 6, &found, tsrm_ls), FAILURE);
  std::string long_name(100, 'x');
  EXPECT_EQ(zend_lookup_class(long_name.c_str(), 100, &found, tsrm_ls), FAILURE);

  EXPECT_EQ(zend_register_internal_class(&prepared, tsrm_ls), nullptr);
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message, "Cannot redeclare class FrozenThing");

  // A second holder keeps the entry alive past the table.
  ce->refcount++;
  EG(class_table) = saved;
  zend_hash_destroy(&table);
  EXPECT_EQ(ce->refcount, 1);
  EXPECT_STREQ(ce->name, "FrozenThing");
  destroy_zend_class(&ce);
}

TEST_F(ObjectsTest, EveryThreadSeesTheProcessClassTable) {
  HashTable *mine = EG(class_table);
  EXPECT_EQ(mine, zend_global_class_table());
  HashTable *theirs = nullptr;
  std::thread t([&] {
    // Obtains the new thread's own engine storage, which is created for it on first use.
    void ***ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
    // EG goes through a variable named tsrm_ls. This local one hides the fixture's, which would
    // have led back to the main thread's storage and proved nothing.
    void ***tsrm_ls = ls;
    theirs = EG(class_table);
    // The thread releases its storage before it ends. The class table must survive that, since it
    // belongs to the process.
    ts_free_thread();
  });
  // Joining comes before the comparison, so the pointer written by the thread can be read without
  // a race.
  t.join();
  EXPECT_EQ(theirs, mine);
}

}  // namespace
