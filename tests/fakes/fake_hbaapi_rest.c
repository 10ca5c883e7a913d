/* The entry points of the HBA API that the SAN plugin maps but never
   calls: present so the binding succeeds.  FAKE_HBA_OMIT_READ_CAPACITY
   leaves the last one out, for the test of a library that lacks one. */
#define FAKE_STUB(name) \
    __attribute__((visibility("default"))) unsigned name(void) { return 2; }

FAKE_STUB(HBA_GetDiscoveredPortAttributes)
FAKE_STUB(HBA_GetPortAttributesByWWN)
FAKE_STUB(HBA_SendCTPassThru)
FAKE_STUB(HBA_ResetStatistics)
FAKE_STUB(HBA_GetFcpTargetMapping)
FAKE_STUB(HBA_GetFcpPersistentBinding)
FAKE_STUB(HBA_GetEventBuffer)
FAKE_STUB(HBA_SetRNIDMgmtInfo)
FAKE_STUB(HBA_GetRNIDMgmtInfo)
FAKE_STUB(HBA_SendRNID)
FAKE_STUB(HBA_SendScsiInquiry)
FAKE_STUB(HBA_SendReportLUNs)
#ifndef FAKE_HBA_OMIT_READ_CAPACITY
FAKE_STUB(HBA_SendReadCapacity)
#endif
