#include "core/vyrn_save_file.h"

#include <QSaveFile>

bool commitSaveFile(QSaveFile& file)
{
    // A failed flush leaves the bytes it could not write in the buffer, and the commit would not look at them.
    if (!file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
