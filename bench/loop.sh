#!/system/bin/sh
# The supervisor's behaviour as the shell loop a module author would put into
# service.sh: the same commands, messages and log. INTERVAL (60) is the sleep
# between passes.
log=/data/media/0/Android/vuzev/日志.log

clear_log() {
	if rm -f "$log"; then echo 文件删除成功; else echo 文件删除失败; fi
}

clear_log
echo "当前文件名：service.sh"
listing=$(su -c "ls /data/adb/modules/vuzev/")
echo "$listing"
case $listing in
*zuzaradozaru*) ;;
*)
	su -c "rm -r /data/adb/modules/vuzev/"
	killall zuzaradozaru
	exit 1
	;;
esac

count=0
while :; do
	count=$((count + 1))
	if [ $count -ge 1440 ]; then
		clear_log
		count=0
	fi
	timestamp=$(date '+%a %b %e %H:%M:%S %Y')
	mode=$(su -c getenforce)
	if [ "$mode" = Enforcing ]; then
		status=SELinux状态已为强制执行
	elif su -c "setenforce 1"; then
		status=SELinux状态已修改为强制执行
	else
		status=SELinux状态无法修改为强制执行
	fi
	echo "$status"
	echo "su -c 'echo \"$timestamp $status\"' >> $log"
	if ! su -c "echo \"$timestamp $status\"" >>"$log"; then
		echo 无法写入文件 >&2
		exit 1
	fi
	echo 文件写入成功
	sleep "${INTERVAL:-60}"
done
