// The backups slice's rows of the route table.

#include "internal/daemon/backups/backups.h"
#include "internal/failure/try.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {

namespace {

// The record as JSON with its named lists written as lists even when empty.
template <class T>
tree::Tree WithLists(const T& value, std::initializer_list<const char*> keys) {
  // Indexing an absent key creates it as null, so the test below covers both a list left out by
  // the encoder and one written as null. A result without warnings thus answers "warnings": [],
  // and clients can loop over it without a check. The value must encode to an object.
  tree::Tree t = tree::Encode(value, tree::Form::kJSON);
  for (const char* key : keys) {
    if (t[key].is_null()) t[key] = tree::Tree::array();
  }
  return t;
}

}  // namespace

// The handlers keep a plain pointer to ops and run long after this returns, so ops must outlive
// the table. Routes whose answer needs no reshaping return the record itself, the others build the
// tree here.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"POST /v1/profile/checkpoint", Body<api::Checkpoint>(s, [](Operations& o, const api::Checkpoint& q) {
                 return o.Checkpoint(q.reason);
               })});
  t.push_back({"POST /v1/profile/backup",
               Body<api::BackupExportRequest>(
                   s, [](Operations& o, const api::BackupExportRequest& q) { return o.ExportBackup(q); })});
  t.push_back({"GET /v1/profile/backups",
               JSONRoute([s](const Request&, const core::Context&) { return s->ListBackups(); })});
  // The request's context is handed on because a preview may read a WebDAV file and subscriptions.
  t.push_back({"POST /v1/profile/restore/preview",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<tree::Tree> {
                 api::RestorePreviewRequest q;
                 // A body that does not decode ends the request here, before the operation is
                 // called.
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 OSTREL_TRY_ASSIGN(auto out, s->PreviewRestore(ctx, q));
                 return WithLists(out, {"issue_details", "warning_details", "changes", "issues", "warnings"});
               })});
  // The context is left unnamed: RestoreBackup takes none, so the apply is not tied to the
  // request's lifetime.
  t.push_back({"POST /v1/profile/restore",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<tree::Tree> {
                 api::RestoreRequest q;
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 OSTREL_TRY_ASSIGN(auto out, s->RestoreBackup(q.preview_id, q.dry_run));
                 return out.ToTree();
               })});
  t.push_back({"GET /v1/backups/schedule",
               JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::AutoBackup> {
                 return s->AutoBackup();
               })});
  t.push_back({"PATCH /v1/backups/schedule",
               Body<api::AutoBackupPatch>(
                   s, [](Operations& o, const api::AutoBackupPatch& q) { return o.SetAutoBackup(q); })});
  // The context goes unused here as well; the upload that may follow the backup runs on a context
  // of its own.
  t.push_back({"POST /v1/backups/run",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<tree::Tree> {
                 api::AutoBackupRun q;
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 OSTREL_TRY_ASSIGN(auto out, s->RunAutoBackup(q.dry_run));
                 tree::Tree t = tree::Encode(out, tree::Form::kJSON);
                 // The nested record is encoded a second time, because WithLists fills in
                 // top-level keys and would not reach "removed" inside "upload". Without an upload
                 // the key is not touched.
                 if (out.upload) t["upload"] = WithLists(*out.upload, {"removed"});
                 return t;
               })});
  t.push_back({"GET /v1/backups/webdav",
               JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::WebDAV> { return s->WebDAV(); })});
  t.push_back({"PATCH /v1/backups/webdav", Body<api::WebDAVPatch>(s, [](Operations& o, const api::WebDAVPatch& q) {
                 return o.SetWebDAV(q);
               })});
  // Listing, testing and uploading all pass the request's context on, since they talk to the
  // remote server.
  t.push_back({"GET /v1/backups/webdav/files",
               JSONRoute([s](const Request&, const core::Context& ctx) -> api::Result<tree::Tree> {
                 OSTREL_TRY_ASSIGN(auto out, s->WebDAVFiles(ctx));
                 return WithLists(out, {"files"});
               })});
  t.push_back({"POST /v1/backups/webdav/test",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::WebDAVTest> {
                 api::WebDAVTestRequest q;
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 return s->TestWebDAV(ctx, q);
               })});
  // "removed" is written as a list even when the upload deleted no older file.
  t.push_back({"POST /v1/backups/webdav/upload",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<tree::Tree> {
                 api::WebDAVUploadRequest q;
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 OSTREL_TRY_ASSIGN(auto out, s->UploadWebDAV(ctx, q));
                 return WithLists(out, {"removed"});
               })});
  return t;
}

}  // namespace ostrel::daemon::backups
