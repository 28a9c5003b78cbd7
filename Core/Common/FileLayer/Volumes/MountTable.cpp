/*
 * Builds the property lists of both mount classes; changing an option text would stop tables saved
 * with the old name from matching it.
 */
#include "Core/Common/FileLayer/Volumes/MountTable.h"

QV_REFLECT_BEGIN(MountRecord, PropertyClass)
    QV_PROPERTY(m_nVolumeType);
    QV_ENUM_OPTION(m_nVolumeType, VT_Disk, "DISK");
    QV_ENUM_OPTION(m_nVolumeType, VT_DSA, "DSA");
    QV_ENUM_OPTION(m_nVolumeType, VT_WAD, "WAD");
    QV_PROPERTY(m_sOption);
    QV_PROPERTY(m_nPriority);
    QV_PROPERTY(m_sMount);
    QV_PROPERTY(m_bWritable);
QV_REFLECT_END()

QV_REFLECT_BEGIN(MountTable, PropertyClass)
    QV_PROPERTY(m_Mounts);
QV_REFLECT_END()
