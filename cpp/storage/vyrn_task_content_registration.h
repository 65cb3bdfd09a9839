// Content-ledger registration of all the files of one task at once, for a caller that has just written many file
// rows of a task (a received transfer request): the task and its receivers are read once and each kind of ledger
// row is written by one statement, instead of a read of the task, the file and the receivers and five writes per
// file. It opens no transaction and rolls nothing back, like the ledger service.
#pragma once

#include "core/vyrn_config.h"

#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

// Content-ledger ids made ahead, before the caller's write transaction begins: the registration takes each kind in
// order and makes further ones itself once a list runs out. Ids that are not taken are simply never used.
class TaskContentIds
{
  public:
    TaskContentIds() = default;
    // `objects` object ids ("CO"), as many artifact ids ("CA") and `references` reference ids ("CR").
    TaskContentIds(qsizetype objects, qsizetype references);
    TaskContentIds(QStringList objects, QStringList artifacts, QStringList references);
    QString object();
    QString artifact();
    QString reference();

  private:
    QStringList objects_, artifacts_, references_;
    qsizetype nextObject_ = 0, nextArtifact_ = 0, nextReference_ = 0;
};

// Every file of the task, in the order of its row id, registered exactly as
// VyrnContentLedgerService::registerTaskFileContent(taskPk, filePk) registers it called file after file: the rows
// written, their column values and the order of their row ids are the same, and so are the error codes. A file
// that already has a content object only gets its references rewritten. A task without files writes nothing. The
// ledger ids come from *ids when given. A chunk locator found in *checkedLocators is taken as inside the data root
// without looking at the file system again.
bool registerTaskFilesContent(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, QString* err = nullptr,
                              TaskContentIds* ids = nullptr, const QSet<QString>* checkedLocators = nullptr);

// The task_file columns the content registration sets, in the order NewTaskFilesContent::bindLedgerColumns binds them.
#define VYRN_TASK_FILE_LEDGER_COLUMNS                                                                                  \
    "content_object_id, incomplete_upload_days, pending_approval_file_days, completed_file_days, "                     \
    "retention_snapshot_at, last_chunk_activity_at"

class VyrnPointRead;

// The same registration for the files of a new task whose rows the caller is about to write: the content objects go
// in first, each naming the row id its file will take, so that every file row is written with its content object and
// retention days already set instead of being updated afterwards. Around the caller's insert of the file rows the two
// steps write the rows registerTaskFilesContent writes for those files, with the same values and row-id order.
class NewTaskFilesContent
{
  public:
    struct File {
        qint64 filePk = 0;  // the row id the file's row will take
        QString fileId;
        qint64 size = 0;
        QString clientSha;  // empty: none
        QString hashScheme;
        qint64 createdAt = 0;
    };
    // Ledger ids and checked locators as for registerTaskFilesContent; both must outlive this.
    NewTaskFilesContent(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, TaskContentIds* ids = nullptr,
                        const QSet<QString>* checkedLocators = nullptr);
    ~NewTaskFilesContent();
    NewTaskFilesContent(const NewTaskFilesContent&) = delete;
    NewTaskFilesContent& operator=(const NewTaskFilesContent&) = delete;

    // Once the task's row is written and before its files' rows: the files' content objects, in this order.
    bool writeObjects(const QList<File>& files, QString* err);
    // Binds file i's values of VYRN_TASK_FILE_LEDGER_COLUMNS, in that order, from position p + 1 on, as the
    // registration sets them on an existing row: its content object's row id, the task's retention days, and its
    // making (createdAt) as its retention snapshot and last chunk activity. Returns the last position bound.
    int bindLedgerColumns(VyrnPointRead& q, int p, qsizetype file) const;
    // Once the files' rows are written: their chunk artifacts and references.
    bool writeArtifactsAndReferences(QString* err);

  private:
    struct State;
    std::unique_ptr<State> d;
};

// The chunk locators ("task/<source>/<tenant>/<task>/<file>/chunk") of the given files that lie inside the data root,
// judged as registration judges them, for a caller that checks them before its write transaction begins. A locator
// left out is checked again by registration, which refuses it as before.
QSet<QString> insideChunkLocators(const VyrnConfig& config, const QString& srcNode, qint64 tenantId,
                                  const QString& taskId, const QStringList& fileIds);
