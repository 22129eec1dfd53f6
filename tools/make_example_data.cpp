// Writes the example data folder: a few realistic items, each a ".data" file
// holding one value in the engine's serialization format, made with the
// engine's own encoder.
//
//   make_example_data FOLDER
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "globals.h"
#include "hash.h"
#include "memory.h"
#include "threads.h"
#include "values.h"
#include "var.h"

namespace {

// Builds a fixed set of sample values in the engine's memory and writes each to its own file in a
// given folder. The small builders allocate one value each and nest as calls inside map and list,
// which take over what they are given; write_item then encodes a finished tree, saves it and
// releases it. The builders work only between memory_request_start and memory_request_end, and
// main sets tsrm_ls, which the encoder needs, before the first of them runs.
void ***tsrm_ls;

// The literal is copied with the engine's allocator because the value owns its string and frees it
// when released. The length comes from strlen, so the text cannot contain a zero byte.
zval *text(const char *s) {
  zval *z = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(z, _estrndup(s, static_cast<zend_uint>(strlen(s))),
                     static_cast<int>(strlen(s)));
  return z;
}

zval *number(long n) {
  zval *z = zend_alloc_zval();
  ZVAL_LONG(z, n);
  return z;
}

zval *flag(bool b) {
  zval *z = zend_alloc_zval();
  ZVAL_BOOL(z, b);
  return z;
}

zval *real(double d) {
  zval *z = zend_alloc_zval();
  ZVAL_DOUBLE(z, d);
  return z;
}

// A map of string keys; takes ownership of the values.
zval *map(std::initializer_list<std::pair<const char *, zval *>> items) {
  zval *z = zend_alloc_zval();
  _array_init(z, 0);
  for (const auto &[key, value] : items) {
    // The table stores a copy of the pointer, not of the value behind it, hence the address and
    // size of held.
    zval *held = value;
    // The key length counts the closing zero, as the engine's tables expect for string keys. A key
    // given twice keeps the later value. This call does not turn a key such as "5" into an
    // integer.
    _zend_hash_add_or_update(Z_ARRVAL_P(z), key, static_cast<zend_uint>(strlen(key) + 1), &held,
                             sizeof held, nullptr, HASH_UPDATE);
  }
  return z;
}

// A list with keys 0, 1, ...; takes ownership of the values.
zval *list(std::initializer_list<zval *> items) {
  zval *z = zend_alloc_zval();
  _array_init(z, 0);
  for (zval *value : items) {
    zval *held = value;
    // With HASH_NEXT_INSERT the index 0 is ignored and the value goes to the next free key, so the
    // first gets 0 and the second 1.
    _zend_hash_index_update_or_next_insert(Z_ARRVAL_P(z), 0, &held, sizeof held, nullptr,
                                           HASH_NEXT_INSERT);
  }
  return z;
}

zval *route(const char *path, const char *controller, std::initializer_list<zval *> methods) {
  return map({{"path", text(path)}, {"controller", text(controller)}, {"methods", list(methods)}});
}

// Uses up the value whether or not the write succeeds, so the caller must not touch it afterwards.
// An existing file of that name is overwritten.
bool write_item(const std::string &folder, const char *name, zval *value) {
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(value, &length, tsrm_ls);
  std::string path = folder + "/" + name + ".data";
  FILE *out = fopen(path.c_str(), "wb");
  bool ok = out && fwrite(encoded, 1, length, out) == length;
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts because buffered data may fail to reach the disk only then.
  if (out) ok = fclose(out) == 0 && ok;
  if (!ok) fprintf(stderr, "make_example_data: cannot write %s\n", path.c_str());
  _efree(encoded);
  _zval_ptr_dtor(&value);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_example_data FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  // The order matters: the engine first, then this thread's resources, then the request memory
  // from which the builders allocate.
  zend_engine_startup();
  tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  memory_request_start(tsrm_ls);

  zval *config = map({
      {"app", map({{"name", text("Storefront")},
                   {"debug", flag(false)},
                   {"timezone", text("Europe/Berlin")},
                   {"locales", list({text("de_DE"), text("en_GB"), text("fr_FR")})}})},
      {"db", map({{"host", text("db1.internal")},
                  {"port", number(5432)},
                  {"name", text("storefront")},
                  {"replicas", list({text("db2.internal"), text("db3.internal")})}})},
      {"cache", map({{"ttl", number(300)},
                     {"servers", list({text("10.0.0.21:11211"), text("10.0.0.22:11211")})}})},
      {"checkout", map({{"tax_rate", real(0.19)}, {"currency", text("EUR")}})},
  });
  zval *routes = list({
      route("/", "home", {text("GET")}),
      route("/products", "catalog", {text("GET")}),
      route("/products/{id}", "product", {text("GET")}),
      route("/cart", "cart", {text("GET"), text("POST")}),
      route("/checkout", "checkout", {text("GET"), text("POST")}),
  });
  zval *features = map({{"new_checkout", flag(true)},
                        {"dark_mode", flag(false)},
                        {"search_v2", flag(true)},
                        {"gift_cards", flag(false)}});

  // Stops at the first item that fails and leaves the files already written in place; the text for
  // motd is created only if the three before it succeeded.
  bool ok = write_item(folder, "config", config) && write_item(folder, "routes", routes) &&
            write_item(folder, "features", features) &&
            write_item(folder, "motd", text("Free shipping on orders over 50 EUR"));

  memory_request_end(tsrm_ls);
  zend_engine_shutdown();
  return ok ? 0 : 1;
}
