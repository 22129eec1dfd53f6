/*
 * Routes the engine's error callback into one vector shared by the whole process. collect_report
 * appends to it under log_mutex; take() empties it, and text() goes through take(), so a report is
 * handed out once, by whichever is called first. EngineTest installs the log after engine startup
 * and removes it before shutdown, with the request memory opened and closed in between.
 */
#include "engine_fixture.h"

#include <mutex>

namespace {
std::mutex log_mutex;
std::vector<Report> *log_sink = nullptr;

void collect_report(int type, const char *message) {
  std::lock_guard<std::mutex> lock(log_mutex);
  // A report that arrives while no log is installed is dropped.
  if (log_sink) log_sink->push_back({type, message});
}

const char *level_name(int type) {
  switch (type) {
    case E_ERROR:
    case E_CORE_ERROR:
    case E_COMPILE_ERROR:
    case E_USER_ERROR:
      return "Fatal error";
    case E_WARNING:
    case E_CORE_WARNING:
    case E_USER_WARNING:
      return "Warning";
    case E_NOTICE:
    case E_USER_NOTICE:
      return "Notice";
    default:
      return "Report";
  }
}

std::vector<Report> collected;
}  // namespace

void ReportLog::install() {
  std::lock_guard<std::mutex> lock(log_mutex);
  collected.clear();
  log_sink = &collected;
  zend_set_error_callback(collect_report);
}

void ReportLog::uninstall() {
  std::lock_guard<std::mutex> lock(log_mutex);
  zend_set_error_callback(nullptr);
  log_sink = nullptr;
}

std::vector<Report> ReportLog::take() {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::vector<Report> out;
  out.swap(collected);
  return out;
}

std::string ReportLog::text() {
  std::string out;
  for (const Report &r : take()) out += std::string(level_name(r.type)) + ": " + r.message + "\n";
  return out;
}

void EngineTest::SetUp() {
  zend_engine_startup();
  tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  log_.install();
  memory_request_start(tsrm_ls);
}

void EngineTest::TearDown() {
  // The request ends first, so that the leak figures describe a finished request.
  memory_request_end(tsrm_ls);
  memory_leaks leaks = memory_last_leaks(tsrm_ls);
  EXPECT_EQ(leaks.blocks, 0u) << "request memory leaked: " << leaks.bytes << " bytes";
  log_.uninstall();
  zend_engine_shutdown();
}
