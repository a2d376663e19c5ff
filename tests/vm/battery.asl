/*
 * A laptop battery and mains adapter for the test machine, as its firmware would describe
 * them: the kernel's own ACPI drivers make them /sys/class/power_supply/BAT0 and ADP1.
 * Their state sits in a page of memory that the kernel keeps out of its use
 * (memmap=4K$0x10000000), where battery-set in the guest writes it through /dev/mem.
 * Reading ADP1/online after a write makes the firmware tell the kernel to look again.
 * WRNG makes the firmware answer wrongly once, without telling the kernel, as a flaky
 * battery controller does: the kernel keeps that answer for its cache time, a second.
 */
DefinitionBlock ("battery.aml", "SSDT", 2, "VORNEL", "BATTERY", 1)
{
    Scope (\_SB)
    {
        OperationRegion (BATM, SystemMemory, 0x10000000, 0x1C)
        Field (BATM, DWordAcc, NoLock, Preserve)
        {
            GONE, 32,   /* nonzero: the battery is taken out */
            STAT, 32,   /* _BST state: 1 discharging, 2 charging, 0 neither */
            REMC, 32,   /* remaining capacity, mWh of 100000 */
            RATE, 32,   /* present rate, mW */
            ACON, 32,   /* mains: 1 plugged in */
            NOTE, 32,   /* nonzero: tell the kernel to look again; cleared once told */
            WRNG, 32,   /* nonzero: the next _BST says WRNG - 1 mWh remain; cleared once said */
        }

        Device (ADP1)
        {
            Name (_HID, "ACPI0003")
            Name (_PCL, Package () { \_SB })
            Method (_PSR, 0, Serialized)
            {
                If (NOTE)
                {
                    NOTE = 0
                    Notify (\_SB.BAT0, 0x81)
                    Notify (\_SB.BAT0, 0x80)
                }
                Return (ACON)
            }
        }

        Device (BAT0)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, 0)
            Name (_PCL, Package () { \_SB })
            Method (_STA, 0, Serialized)
            {
                If (GONE)
                {
                    Return (0x0F)
                }
                Return (0x1F)
            }
            Method (_BIF, 0, Serialized)
            {
                Return (Package () {
                    0, 100000, 100000, 1, 12000, 10000, 5000, 1000, 1000,
                    "VORNEL", "0", "LION", "vornel test"
                })
            }
            Method (_BST, 0, Serialized)
            {
                Name (BSTP, Package (4) { 0, 0, 0, 12000 })
                BSTP [0] = STAT
                BSTP [1] = RATE
                BSTP [2] = REMC
                If (WRNG)
                {
                    BSTP [2] = WRNG - 1
                    WRNG = 0
                }
                Return (BSTP)
            }
        }
    }
}
