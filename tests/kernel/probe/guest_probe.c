// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * A misc device for the test bed's own check: /dev/ipcm_guest_probe, whose
 * every read of 8 bytes gives the number of reads before it. It proves that
 * a module built here loads into the guest and that a host program reaches
 * its node.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

static atomic64_t probe_reads = ATOMIC64_INIT(0);

static ssize_t probe_read(struct file *file, char __user *buf, size_t len,
			  loff_t *pos)
{
	u64 n;

	if (len < sizeof(n))
		return -EINVAL;
	n = atomic64_inc_return(&probe_reads) - 1;
	if (copy_to_user(buf, &n, sizeof(n)))
		return -EFAULT;
	return sizeof(n);
}

static const struct file_operations probe_fops = {
	.owner = THIS_MODULE,
	.read = probe_read,
	.llseek = noop_llseek,
};

static struct miscdevice probe_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "ipcm_guest_probe",
	.fops = &probe_fops,
	.mode = 0666,
};

module_misc_device(probe_dev);

MODULE_DESCRIPTION("ipcm test bed probe device");
MODULE_LICENSE("Dual MIT/GPL");
