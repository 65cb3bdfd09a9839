#include "library/vyrn_library_download.h"

#include "library/vyrn_file_store_service.h"

#include <QMutex>

namespace {

QMutex ruleMutex;
VyrnLibraryDownloadRule& rule()
{
    static VyrnLibraryDownloadRule r;
    return r;
}

bool answerRule(const QString& operation, const AuthUser* user, const QJsonObject& body,
                VyrnFileLibraryDownload* library, VyrnTaskExtractDownload* task, QJsonObject* result, QString* err,
                int* status)
{
    VyrnLibraryDownloadRule current;
    {
        QMutexLocker lock(&ruleMutex);
        current = rule();
    }
    if (current.answer)
        return current.answer(operation, user, body, library, task, result, err, status);
    if (err)
        *err = QStringLiteral("forbidden");
    if (status)
        *status = 403;
    return false;
}

QJsonObject jsonAnswer(const QString& operation, const AuthUser* user, const QJsonObject& body, QString* err,
                       int* status)
{
    QJsonObject result;
    if (!answerLibraryDownloadCheck(operation, user, body, nullptr, nullptr, &result, err, status))
        return {};
    return result;
}

}  // namespace

void setLibraryDownloadRuleForTesting(VyrnLibraryDownloadRule r)
{
    QMutexLocker lock(&ruleMutex);
    rule() = std::move(r);
}

bool answerLibraryDownloadCheck(const QString& operation, const AuthUser* user, const QJsonObject& body,
                                VyrnFileLibraryDownload* library, VyrnTaskExtractDownload* task, QJsonObject* result,
                                QString* err, int* status)
{
    return answerRule(operation, user, body, library, task, result, err, status);
}

QJsonObject VyrnFileStoreService::fileExtractCreate(const AuthUser& user, const QJsonObject& body, QString* err,
                                                    int* status)
{
    return jsonAnswer(QStringLiteral("fileExtractCreate"), &user, body, err, status);
}

QJsonObject VyrnFileStoreService::fileExtractDownload(const AuthUser& user, const QJsonObject& body, QString* err,
                                                      int* status)
{
    return jsonAnswer(QStringLiteral("fileExtractDownload"), &user, body, err, status);
}

QJsonObject VyrnFileStoreService::groupResourceDownload(const AuthUser& user, const QJsonObject& body, QString* err,
                                                        int* status)
{
    return jsonAnswer(QStringLiteral("groupResourceDownload"), &user, body, err, status);
}

QJsonObject VyrnFileStoreService::fileExtractDownloadPublic(const QJsonObject& body, QString* err, int* status)
{
    return jsonAnswer(QStringLiteral("fileExtractDownloadPublic"), nullptr, body, err, status);
}

bool VyrnFileStoreService::fileExtractDownloadFile(const AuthUser& user, const QJsonObject& body, bool consuming,
                                                   VyrnFileLibraryDownload* out, QString* err, int* status)
{
    Q_UNUSED(consuming);
    return answerLibraryDownloadCheck(QStringLiteral("fileExtractDownloadFile"), &user, body, out, nullptr, nullptr, err, status);
}

bool VyrnFileStoreService::fileExtractDownloadFilePublic(const QJsonObject& body, VyrnFileLibraryDownload* out,
                                                         QString* err, int* status)
{
    return answerLibraryDownloadCheck(QStringLiteral("fileExtractDownloadFilePublic"), nullptr, body, out, nullptr, nullptr, err, status);
}

bool VyrnFileStoreService::groupResourceDownloadFile(const AuthUser& user, const QJsonObject& body,
                                                     VyrnFileLibraryDownload* out, QString* err, int* status)
{
    return answerLibraryDownloadCheck(QStringLiteral("groupResourceDownloadFile"), &user, body, out, nullptr, nullptr, err, status);
}
